/** What handlers are given and return: the contexts, the handler tables, the outcomes. */

import type { EnvelopeOf, EnvelopeType, wire } from '../envelope';

/** The links, as handlers use them (the connection manager fits). */
export interface PeerLinks {
  /** Sends one text to the peer; true only when it left on an open link. */
  send(peerId: string, text: string): boolean;
  /** The peer's data channel is open. */
  isLinked(peerId: string): boolean;
  /** The largest text (UTF-8 bytes) the peer's open link carries in one message, when known. */
  maxMessageSize?(peerId: string): number | undefined;
  /** Bytes queued on the peer's link and not yet sent (flow control of large senders). */
  bufferedAmount?(peerId: string): number;
  /** Resolves true once the peer's queue holds at most `low` bytes; false when the link is gone. */
  whenBufferedAtMost?(peerId: string, low: number): Promise<boolean>;
}

/** The unlocked identity as handlers need it. */
export interface IdentityRef {
  public_key: string;
  display_name: string | null;
}

/**
 * What the session hands the dispatch of one received message, built afresh
 * for it so that it holds current values. Everything else a handler needs
 * (stores, links, keys, callbacks) its module was given when it was built.
 */
export interface DispatchContext {
  localPeerId: string | null;
  /**
   * Whether the link this message came on carries a verified device proof.
   * Asked only when the link is keyed by our own peer id.
   */
  ownDeviceProven(): boolean;
}

/** What sending operations receive from the session. */
export interface SendContext {
  connMgr: PeerLinks;
  identityRef: IdentityRef | null;
  peerX25519Ref: ReadonlyMap<string, string>;
  wire: typeof wire;
}

/**
 * A handler of one type. Its result is ignored, except that a returned promise
 * is waited for (types in `AWAITED_TYPES`) or watched for a rejection (others).
 */
export type Handler<K extends EnvelopeType = EnvelopeType> = (
  ctx: DispatchContext,
  peerId: string,
  envelope: EnvelopeOf<K>,
) => unknown;

/** The handlers one module owns, by envelope type. */
export type HandlerTable = { [K in EnvelopeType]?: Handler<K> };

/**
 * What became of one received message:
 * - `handled`: its handler ran (awaited types: and finished);
 * - `unowned`: valid, but no module handles its type yet (debug line);
 * - `rejected`: dropped with a warning and `webrtc.rejected`;
 * - `ignored`: dropped without a log line (malformed where that is silent);
 * - `rate-limited`, `duplicate`: dropped by the limiter or the filter;
 * - `held`: over its rate limit, kept to be dispatched again when the limit lets it pass;
 * - `failed`: the handler threw or rejected ("invalid message from").
 */
export type DispatchOutcome =
  | 'handled'
  | 'unowned'
  | 'rejected'
  | 'ignored'
  | 'rate-limited'
  | 'held'
  | 'duplicate'
  | 'failed';
