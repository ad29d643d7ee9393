/* eslint-disable @typescript-eslint/only-throw-error, @typescript-eslint/prefer-promise-reject-errors --
   a failed command rejects with the core's error text, a plain string that callers show or log unchanged */
import { coreLink, type CoreLink } from './coreLink';
import type { ShellInvoke } from './shell';

/**
 * How a command reaches the native core. A transport resolves with the
 * command's JSON value or rejects with the core's error text, unchanged.
 */
export interface CommandTransport {
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
}

type Reply = { ok?: unknown; err?: unknown };

function settle(reply: Reply): unknown {
  if (reply !== null && typeof reply === 'object' && 'err' in reply) {
    throw typeof reply.err === 'string' ? reply.err : JSON.stringify(reply.err);
  }
  // A handler that returns nothing answers {"ok": null}.
  return reply?.ok ?? null;
}

/**
 * Desktop shell: the injected entry point answers with `{"ok":…}` or
 * `{"err":…}` as JSON text. It rejects only when the shell's channel itself
 * fails; that, and a reply that is no reply, count as the core lost.
 */
export function shellTransport(shellInvoke: ShellInvoke, link: CoreLink = coreLink): CommandTransport {
  return {
    async call(name, args) {
      let text: string;
      try {
        text = await shellInvoke(name, JSON.stringify(args));
      } catch (reason) {
        link.lost();
        throw reason;
      }
      let reply: Reply;
      try {
        reply = JSON.parse(text) as Reply;
      } catch {
        link.lost();
        throw `command ${name} failed: malformed reply from the shell`;
      }
      link.reached();
      return settle(reply);
    },
  };
}

/** Outside the shell and without a bridge token: nothing is sent, every call fails at once. */
export function unavailableTransport(): CommandTransport {
  return {
    call: (name) =>
      Promise.reject(`command ${name} failed: not running inside the application shell`),
  };
}

/** WebSocket.OPEN, spelled out so that fake sockets in tests need no global. */
const SOCKET_OPEN = 1;

interface Pending {
  name: string;
  resolve(value: unknown): void;
  reject(reason: string): void;
}

/** The subset of the WebSocket constructor the bridge transport needs (tests pass a fake). */
export type WebSocketFactory = (url: string) => WebSocket;

/** First wait before the bridge is tried again while it is lost; it doubles up to the cap. */
export const BRIDGE_RETRY_BASE_MS = 1_000;
export const BRIDGE_RETRY_CAP_MS = 30_000;

export interface BridgeTransportOptions {
  /** Told whether the core is reached; the application's by default. */
  link?: CoreLink;
  timers?: { setTimeout(callback: () => void, ms: number): unknown; clearTimeout(handle: unknown): void };
}

/**
 * Browser mode: one WebSocket to the loopback bridge, frames
 * `{"id", "cmd", "args"}` out and `{"id", "ok"}` / `{"id", "err"}` back.
 * Calls made while connecting are queued; when the socket closes, pending
 * calls fail and the next call opens a new socket.
 *
 * A socket that was open and closes is replaced at once; when the new one
 * does not open either, the bridge counts as gone (`link.lost()`) and is
 * tried again after 1 s, doubling to 30 s, until a socket opens.
 */
export function bridgeTransport(
  channelUrl: string,
  openSocket: WebSocketFactory = (url) => new WebSocket(url),
  options: BridgeTransportOptions = {},
): CommandTransport {
  const link = options.link ?? coreLink;
  const timers = options.timers ?? {
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  let socket: WebSocket | null = null;
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const queued: string[] = [];
  let retry: unknown = null;
  let retries = 0;

  function failAll(reason: (name: string) => string): void {
    for (const [id, call] of pending) {
      pending.delete(id);
      call.reject(reason(call.name));
    }
    queued.length = 0;
  }

  function onMessage(event: MessageEvent): void {
    if (typeof event.data !== 'string') return;
    let frame: Reply & { id?: unknown };
    try {
      frame = JSON.parse(event.data) as Reply & { id?: unknown };
    } catch {
      return; // Not one of our answers; nothing can be matched to it.
    }
    if (typeof frame?.id !== 'number') return;
    const call = pending.get(frame.id);
    if (!call) return;
    pending.delete(frame.id);
    try {
      call.resolve(settle(frame));
    } catch (errorText) {
      call.reject(errorText as string);
    }
  }

  function connect(): WebSocket {
    const ws = openSocket(channelUrl);
    let opened = false;
    ws.addEventListener('open', () => {
      if (socket !== ws) return;
      opened = true;
      retries = 0;
      if (retry !== null) timers.clearTimeout(retry);
      retry = null;
      link.reached();
      for (const frame of queued.splice(0)) ws.send(frame);
    });
    ws.addEventListener('message', onMessage);
    ws.addEventListener('close', () => {
      if (socket !== ws) return;
      socket = null;
      failAll((name) => `command ${name} failed: connection to the bridge closed`);
      if (opened) {
        // Dropped: whether the bridge is still there shows at once.
        socket = connect();
        return;
      }
      link.lost();
      scheduleRetry();
    });
    return ws;
  }

  function scheduleRetry(): void {
    if (retry !== null) return;
    const delay = Math.min(BRIDGE_RETRY_CAP_MS, BRIDGE_RETRY_BASE_MS * 2 ** retries);
    retries += 1;
    retry = timers.setTimeout(() => {
      retry = null;
      socket ??= connect();
    }, delay);
  }

  return {
    call(name, args) {
      return new Promise((resolve, reject) => {
        if (!socket) socket = connect();
        const id = nextId++;
        pending.set(id, { name, resolve, reject });
        const frame = JSON.stringify({ id, cmd: name, args });
        if (socket.readyState === SOCKET_OPEN) socket.send(frame);
        else queued.push(frame);
      });
    },
  };
}
