/**
 * A worker with a command channel of its own to the bridge. Calls that carry
 * large texts (file slices) go through it, so their frames are written and
 * parsed off the page's main thread, which carries the peer links.
 */
import { bridgeTransport } from './commandTransport';
import { createCoreLink } from './coreLink';

interface Request {
  id: number;
  name: string;
  args: Record<string, unknown>;
}

const scope = self as unknown as { onmessage: ((event: MessageEvent) => void) | null; postMessage(message: unknown): void };
let transport: ReturnType<typeof bridgeTransport> | null = null;

scope.onmessage = (event: MessageEvent) => {
  const data = event.data as { channelUrl?: string } & Partial<Request>;
  if (typeof data.channelUrl === 'string') {
    // The page's own channel tells the screens whether the core is reached; this one keeps its state to itself.
    transport = bridgeTransport(data.channelUrl, undefined, { link: createCoreLink() });
    return;
  }
  const { id, name, args } = data as Request;
  if (!transport) {
    scope.postMessage({ id, err: `command ${name} failed: no channel in the worker` });
    return;
  }
  transport.call(name, args).then(
    (ok) => scope.postMessage({ id, ok }),
    (err: unknown) => scope.postMessage({ id, err }),
  );
};
