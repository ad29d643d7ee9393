/** Test doubles for the injected networking dependencies. */
import type { CategoryLogger, KeyValueStorage, NetLoggers } from '../deps';
import type { DiscoverySocket } from '../discovery/discoveryClient';

export interface LogLine {
  category: string;
  level: 'debug' | 'info' | 'warn' | 'error';
  text: string;
}

/** Loggers that keep every line as the joined text of its values. */
export class RecordingLog implements NetLoggers {
  readonly lines: LogLine[] = [];
  readonly discovery = this.category('discovery');
  readonly auth = this.category('auth');

  category(category: string): CategoryLogger {
    const record =
      (level: LogLine['level']) =>
      (...values: unknown[]) =>
        this.lines.push({ category, level, text: values.map(String).join(' ') });
    return { debug: record('debug'), info: record('info'), warn: record('warn'), error: record('error') };
  }

  texts(category?: string): string[] {
    return this.lines.filter((l) => !category || l.category === category).map((l) => l.text);
  }
}

export class MemoryStorage implements KeyValueStorage {
  readonly data = new Map<string, string>();
  getItem(key: string): string | null {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.data.set(key, value);
  }
  removeItem(key: string): void {
    this.data.delete(key);
  }
}

/** A storage that refuses every call, like a disabled local storage. */
export class BrokenStorage implements KeyValueStorage {
  getItem(): string | null {
    throw new Error('storage disabled');
  }
  setItem(): void {
    throw new Error('storage disabled');
  }
  removeItem(): void {
    throw new Error('storage disabled');
  }
}

/**
 * A WebSocket stand-in driven by the test: `acceptOpen`, `receive` and
 * `fireClose` play the server's side; `sent` holds what the client wrote.
 */
export class FakeSocket implements DiscoverySocket {
  static instances: FakeSocket[] = [];
  static reset(): void {
    FakeSocket.instances = [];
  }
  static last(): FakeSocket {
    const socket = FakeSocket.instances.at(-1);
    if (!socket) throw new Error('no socket was opened');
    return socket;
  }

  readyState = 0;
  closeCalled = false;
  readonly sent: string[] = [];
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.instances.push(this);
  }

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(data);
  }

  close(): void {
    this.closeCalled = true;
    if (this.readyState < 2) this.readyState = 2;
  }

  acceptOpen(): void {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }

  receive(message: object | string): void {
    const data = typeof message === 'string' ? message : JSON.stringify(message);
    this.onmessage?.({ data } as MessageEvent);
  }

  fireClose(): void {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }

  sentMessages(): Array<Record<string, unknown>> {
    return this.sent.map((text) => JSON.parse(text) as Record<string, unknown>);
  }
}
