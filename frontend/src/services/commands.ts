import {
  bridgeTransport,
  shellTransport,
  unavailableTransport,
  type CommandTransport,
} from './commandTransport';
import type { NativeArgsParam, NativeCommandName, NativeResult } from './nativeCommands';
import { SESSION_STORAGE_KEYS } from './storageKeys';

/**
 * The single function through which the front end calls native commands.
 * It resolves with the command's JSON value and rejects with the native
 * error text exactly as the core produced it (a string, never parsed here).
 */

const TOKEN_STORAGE_KEY = SESSION_STORAGE_KEYS.bridgeToken;

let transport: CommandTransport | null = null;
/** The bridge's command channel, when the transport is the bridge. */
let channelUrl: string | null = null;

/** Reads `#token=…` on first load, keeps it for reloads of this tab and hides it from the URL. */
export function takeBridgeToken(): string | null {
  const fromHash = new URLSearchParams(window.location.hash.replace(/^#/, '')).get('token');
  if (fromHash) {
    try {
      window.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromHash);
    } catch {
      // Without session storage a reload of this tab needs the URL from the bridge again.
    }
    const { pathname, search } = window.location;
    window.history.replaceState(window.history.state, '', pathname + search);
    return fromHash;
  }
  try {
    return window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

function chooseTransport(): CommandTransport {
  if (typeof window.__quorvaneInvoke === 'function') return shellTransport(window.__quorvaneInvoke);
  const token = takeBridgeToken();
  if (token) {
    const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
    const url = `${scheme}://${window.location.host}/channel?token=${encodeURIComponent(token)}`;
    channelUrl = url;
    return bridgeTransport(url);
  }
  return unavailableTransport();
}

/** Picks the transport once; call early at page load so the token leaves the URL at once. */
export function initCommandTransport(): void {
  transport ??= chooseTransport();
}

/** The bridge's command channel (browser mode), for a worker that sends bulk calls on a socket of its own; null otherwise. */
export function bridgeChannelUrl(): string | null {
  initCommandTransport();
  return channelUrl;
}

/** Tests (and only tests) put a fake transport in place. */
export function setCommandTransport(fake: CommandTransport | null): void {
  transport = fake;
}

/**
 * Calls a native command: the name is one of the native command map's, and
 * the arguments and the result are typed by it.
 */
export function invoke<N extends NativeCommandName>(name: N, ...args: NativeArgsParam<N>): Promise<NativeResult<N>>;
export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  initCommandTransport();
  return transport!.call(name, args);
}

/** The text to show or log for a rejected call (native errors are already plain text). */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
