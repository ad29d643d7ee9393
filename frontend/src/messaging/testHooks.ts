import { invoke } from '../services/commands';
import { checkNativeArgs, isNativeCommand } from '../services/nativeCommands';
import { getCounter, type CounterName } from '../services/usageCounters';
import type { ClientSession } from './clientSession';
import type { StrangerMessages } from './strangerMessages';

/**
 * Hooks the browser tests drive a running session through, installed on
 * `window.__quorvaneTest` only when the page set
 * `window.__quorvaneEnableTestHooks` before the front end loaded (the tests
 * do that with an init script). A script that can set that flag already runs
 * inside the page, so the hooks give it nothing it could not do anyway.
 */
export interface SessionTestHooks {
  /** Moves to another discovery server, as the server list's "switch" will. */
  switchNode(url: string): void;
  /** Moves only presence's idle clock forward and runs the idle check. */
  advancePresenceClock(ms: number): void;
  /** Sends a text as it is on the peer's link (no envelope checks, no gate). */
  rawSend(peerId: string, text: string): boolean;
  /** A plain summary of the session for assertions. */
  summary(): {
    connected: boolean;
    hopping: boolean;
    connectedServerUrl: string | null;
    linked: string[];
    peerKeyVersion: number;
  };
  /** The usable X25519 key for a peer, or null. */
  peerKey(peerId: string): string | null;
  keyState(peerId: string): string;
  /** A usage counter (`webrtc.rate_limited`, `webrtc.rejected`, ...). */
  counter(name: CounterName): number;
  /** The known discovery servers. */
  knownServers(): string[];
  /**
   * Calls a native command as the front end does (reading or seeding the
   * database). The name and the arguments are checked against the command
   * map first: an unknown command or arguments of another shape reject.
   */
  command(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The candidates of the selected pair of the peer's link, as `getStats` reports them; null without one. */
  linkPath(peerId: string): Promise<LinkPath | null>;
  /** The ICE servers new links are made with (credentials included: test pages only). */
  iceServers(): unknown[];
}

export interface LinkPathEnd {
  candidateType: string;
  address: string;
  port: number;
  protocol: string;
}

export interface LinkPath {
  local: LinkPathEnd;
  remote: LinkPathEnd;
}

async function selectedPath(pc: RTCPeerConnection): Promise<LinkPath | null> {
  const stats = await pc.getStats();
  const reports = [...stats.values()] as Array<Record<string, unknown>>;
  const transport = reports.find((r) => r.type === 'transport' && typeof r.selectedCandidatePairId === 'string');
  const pair: Record<string, unknown> | undefined =
    (transport ? (stats.get(transport.selectedCandidatePairId as string) as Record<string, unknown> | undefined) : undefined) ??
    reports.find((r) => r.type === 'candidate-pair' && r.nominated === true && r.state === 'succeeded');
  if (!pair) return null;
  const end = (id: unknown): LinkPathEnd | null => {
    const c = stats.get(id as string) as Record<string, unknown> | undefined;
    if (!c) return null;
    return { candidateType: String(c.candidateType), address: String(c.address ?? c.ip), port: Number(c.port), protocol: String(c.protocol) };
  };
  const local = end(pair.localCandidateId);
  const remote = end(pair.remoteCandidateId);
  return local && remote ? { local, remote } : null;
}

declare global {
  interface Window {
    __quorvaneEnableTestHooks?: boolean;
    __quorvaneTest?: SessionTestHooks;
  }
}

export function testHooksEnabled(): boolean {
  return typeof window !== 'undefined' && window.__quorvaneEnableTestHooks === true;
}

/** Puts the hooks for `session` on the window; returns the function that takes them away again. */
export function installTestHooks(session: ClientSession): () => void {
  const hooks: SessionTestHooks = {
    switchNode: (url) => session.switchNode(url),
    advancePresenceClock: (ms) => session.presenceTracker.advanceIdleClock(ms),
    rawSend: (peerId, text) => session.connections?.get(peerId)?.send(text) ?? false,
    summary: () => ({
      connected: session.state.connected,
      hopping: session.state.hopping,
      connectedServerUrl: session.state.connectedServerUrl,
      linked: [...session.state.connectedPeerIds],
      peerKeyVersion: session.state.peerKeyVersion,
    }),
    peerKey: (peerId) => session.getPeerX25519Key(peerId) ?? null,
    keyState: (peerId) => session.peerKeyState(peerId).state,
    counter: (name) => getCounter(name),
    knownServers: () => session.knownServers,
    command: (name, args = {}) => {
      if (!isNativeCommand(name)) return Promise.reject(new Error(`unknown command ${name}`));
      const checked = checkNativeArgs(name, args);
      return typeof checked === 'string' ? Promise.reject(new Error(checked)) : invoke(name, ...checked);
    },
    linkPath: async (peerId) => {
      const pc = session.connections?.get(peerId)?.pc as unknown as RTCPeerConnection | undefined;
      return pc && typeof pc.getStats === 'function' ? selectedPath(pc) : null;
    },
    iceServers: () => session.iceServers.map((entry) => ({ ...entry })),
  };
  window.__quorvaneTest = hooks;
  return () => {
    if (window.__quorvaneTest === hooks) delete window.__quorvaneTest;
  };
}

/** Hooks the browser tests read the hold on strangers through. */
export interface HoldTestHooks {
  /** Peer id → ids of its held messages, in id order. */
  heldMessages(): Record<string, string[]>;
  releaseHeld(peerId: string): number;
  discardHeld(peerId: string): number;
  /** Resolves once the hold's changes are written. */
  holdSettled(): Promise<void>;
}

/** Adds the hold's hooks to the session's, when the page enabled those. */
export function installHoldTestHooks(strangers: StrangerMessages): void {
  if (!testHooksEnabled() || !window.__quorvaneTest) return;
  const hooks: HoldTestHooks = {
    heldMessages: () => Object.fromEntries(strangers.hold.getSnapshot().peers.map((p) => [p.peerId, p.messages.map((m) => m.id)])),
    releaseHeld: (peerId) => strangers.release(peerId),
    discardHeld: (peerId) => strangers.discard(peerId),
    holdSettled: () => strangers.hold.settled(),
  };
  Object.assign(window.__quorvaneTest, hooks);
}
