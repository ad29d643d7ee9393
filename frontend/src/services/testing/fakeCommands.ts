import { setCommandTransport } from '../commands';

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

/** A handler returns the command's value or throws the native error text. */
export type FakeHandler = (args: Record<string, unknown>) => unknown;

/**
 * Installs a fake command transport. Commands without a handler reject with
 * a text that names them, so a test notices calls it did not expect.
 */
export function fakeCommands(handlers: Record<string, FakeHandler>): RecordedCall[] {
  const calls: RecordedCall[] = [];
  setCommandTransport({
    async call(name, args) {
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) throw `unexpected command ${name}`;
      return handler(args);
    },
  });
  return calls;
}
