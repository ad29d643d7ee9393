/**
 * Native calls through the command worker (browser mode only): the same
 * answers as `invoke`, with the frames handled off the main thread. Null
 * where there is no bridge channel or no worker (the desktop shell, tests):
 * callers then use `invoke`.
 */
import { bridgeChannelUrl, invoke } from './commands';
import type { NativeInvoke } from './nativeCommands';

let made: NativeInvoke | null | undefined;

export function workerInvoke(): NativeInvoke | null {
  if (made !== undefined) return made;
  made = null;
  const url = typeof Worker === 'function' ? bridgeChannelUrl() : null;
  if (url === null) return made;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./commandWorker.ts', import.meta.url), { type: 'module' });
  } catch {
    return made;
  }
  worker.postMessage({ channelUrl: url });
  let nextId = 1;
  let broken = false;
  const pending = new Map<number, { name: string; args: Record<string, unknown>; resolve(value: unknown): void; reject(reason: unknown): void }>();
  const direct = invoke as (name: string, args: Record<string, unknown>) => Promise<unknown>;
  worker.onmessage = (event: MessageEvent) => {
    const { id, ok, err } = event.data as { id: number; ok?: unknown; err?: unknown };
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (err !== undefined) call.reject(err);
    else call.resolve(ok ?? null);
  };
  // A worker that cannot run (or stops) hands its calls, in order, to the page's own channel.
  worker.onerror = () => {
    broken = true;
    for (const call of pending.values()) direct(call.name, call.args).then(call.resolve, call.reject);
    pending.clear();
  };
  made = ((name: string, args: Record<string, unknown> = {}) => {
    if (broken) return direct(name, args);
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { name, args, resolve, reject });
      worker.postMessage({ id, name, args });
    });
  }) as NativeInvoke;
  return made;
}
