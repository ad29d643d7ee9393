/**
 * The single entry point for text received on a peer link: size and shape
 * checks, the per-peer rate limits, the duplicate filter, the gate on our own
 * other devices, and routing to the module that owns each envelope type.
 *
 * Registering handlers. Each domain module exports a `HandlerTable`
 * (`{ [type]: (ctx, peerId, envelope) => void | Promise<void> }`) for the types
 * it owns, typically from a factory that closes over its own store:
 *
 *     export function groupHandlers(store: GroupStore): HandlerTable {
 *       return { 'group-leave': (ctx, peerId, e) => store.removeMember(e.groupId, peerId) };
 *     }
 *
 * The session collects the tables: `new MessageDispatcher({ handlers: [a, b] })`,
 * or `register(table)` for a module added later. Two tables claiming one type
 * is a programming error and throws there. A
 * handler receives the envelope already checked and typed (`EnvelopeOf<K>`,
 * see envelope.ts): only the fields of its type, rate limit and duplicate
 * filter passed. Handlers may throw or reject: the dispatcher catches it.
 *
 * Dispatching. `dispatcher.dispatch(ctx, peerId, data)` is called by the
 * session once per data-channel message, with a `DispatchContext` built for
 * that message (the little the dispatcher itself needs of the session's
 * current state), the link's peer id and the received value as the channel gave
 * it (binary values are refused). It never throws and resolves to a
 * `DispatchOutcome` saying what became of the message; it resolves after the
 * handler has finished for the types in `AWAITED_TYPES`, and right after the
 * handler was started for the others. In order it:
 *  1. refuses non-text data ("invalid message from") and texts over 512 KiB in
 *     UTF-16 units or UTF-8 bytes ("rejected oversized message from {peer}...");
 *  2. parses the JSON ("invalid message from"; "null" too) and reads `type`
 *     ("rejected message without type from"; unknown: "rejected unknown
 *     message type from"); the type lookup is a set, never an object's keys;
 *  3. on the link keyed by our own peer id, until the session says that link
 *     proved itself (`ctx.ownDeviceProven()`), lets through only `key-exchange`
 *     and `device-proof` ("device proof missing from {peer}..."); a
 *     `device-proof` on any other link is dropped;
 *  4. hands `voice-sdp` / `voice-ice` to their handler at once: no rate limit,
 *     no field checks (the calls module keeps them to the call's peer);
 *  5. warns on a protocol version above 1 and goes on as version 1;
 *  6. applies the type's rate kind (a silent drop, metric `webrtc.rate_limited`;
 *     a `sync-request` too soon waits, the latest of a peer only, until one
 *     may pass, with debug lines), then the type's check (the type's warning and `webrtc.rejected`, or a
 *     silent drop for the types that fail silently), then the duplicate filter
 *     for reactions, edits and deletions;
 *  7. calls the registered handler; a valid envelope nobody handles yet is
 *     dropped with a debug line.
 * Every warning is in category `webrtc` and adds 1 to `webrtc.rejected`.
 *
 * The `RateLimiter` and `DuplicateFilter` live as long as the front end (the
 * shared instances below), not a session, and run on a monotonic clock so that
 * a wall clock stepped back does not hold a rate kind closed.
 */

import { log, peerTag, type CategoryLogger } from '../services/logger';
import { incrementCounter } from '../services/usageCounters';
import {
  checkEnvelope,
  IGNORED,
  isEnvelopeType,
  isRecord,
  MAX_ENVELOPE_BYTES,
  MAX_ENVELOPE_CHARS,
  own,
  PROTOCOL_VERSION,
  wire,
  type EnvelopeOf,
  type EnvelopeType,
} from './envelope';

/** Milliseconds from some fixed origin; only differences are used. */
export type Clock = () => number;

/** `performance.now`: never stepped by the wall clock. */
export const monotonicClock: Clock = () => performance.now();

// ---------------------------------------------------------------------------
// Rate limiter

export type RateKind =
  | 'chat'
  | 'typing'
  | 'message-reaction'
  | 'message-read'
  | 'message-delivered'
  | 'sync-request'
  | 'call'
  | 'presence'
  | 'set-disappearing-timer';

/** Within one window of `windowMs`, exactly `max` envelopes pass. */
export interface WindowLimit {
  max: number;
  windowMs: number;
}

/**
 * A steady `perSecond` with room for `burst` at once (a token bucket that
 * starts full): a link that opens may flush a backlog, a peer may not keep
 * flooding.
 */
export interface BurstLimit {
  perSecond: number;
  burst: number;
}

export type RateLimit = WindowLimit | BurstLimit;

export const RATE_LIMITS: Readonly<Record<RateKind, RateLimit>> = {
  // Enough for the flush of queued messages when a link opens.
  chat: { perSecond: 100, burst: 2_000 },
  typing: { max: 20, windowMs: 1_000 },
  'message-reaction': { max: 30, windowMs: 1_000 },
  'message-read': { max: 60, windowMs: 1_000 },
  'message-delivered': { max: 60, windowMs: 1_000 },
  // Each request is answered with the whole shared history.
  'sync-request': { max: 1, windowMs: 10_000 },
  call: { max: 10, windowMs: 1_000 },
  presence: { max: 10, windowMs: 1_000 },
  'set-disappearing-timer': { max: 10, windowMs: 1_000 },
};

/** Above this many entries the limiter drops windows that ended a minute ago (and buckets idle as long). */
export const RATE_SWEEP_ABOVE = 500;
const RATE_ENTRY_MAX_AGE_MS = 60_000;

interface RateWindow {
  start: number;
  count: number;
}

interface RateBucket {
  tokens: number;
  at: number;
  limit: BurstLimit;
}

const isBurstLimit = (limit: RateLimit): limit is BurstLimit => 'burst' in limit;

/** The tokens of a bucket at `now`: refilled at its rate, never above its burst. */
function tokensAt(bucket: RateBucket, now: number): number {
  return Math.min(bucket.limit.burst, bucket.tokens + ((now - bucket.at) * bucket.limit.perSecond) / 1_000);
}

/**
 * Per-peer limits by kind: fixed windows (within one window exactly `max`
 * envelopes of a kind pass) and token buckets. Windows are kept in the order
 * they started and buckets in the order they were last used, so a sweep
 * stops at the first recent one.
 */
export class RateLimiter {
  private readonly windows = new Map<string, RateWindow>();
  private readonly buckets = new Map<string, RateBucket>();

  constructor(
    private readonly clock: Clock = monotonicClock,
    private readonly limits: Readonly<Record<string, RateLimit>> = RATE_LIMITS,
  ) {}

  /** Whether one more envelope of `kind` from the peer may pass. A kind without a limit always passes. */
  allowRate(peerId: string, kind: string): boolean {
    if (!Object.hasOwn(this.limits, kind)) return true;
    const limit = this.limits[kind]!;
    const key = `${peerId}:${kind}`;
    const now = this.clock();
    return isBurstLimit(limit) ? this.takeToken(key, limit, now) : this.countInWindow(key, limit, now);
  }

  get size(): number {
    return this.windows.size + this.buckets.size;
  }

  /** Milliseconds until one more envelope of `kind` from the peer may pass; 0 when one may now. */
  waitMs(peerId: string, kind: string): number {
    if (!Object.hasOwn(this.limits, kind)) return 0;
    const limit = this.limits[kind]!;
    const key = `${peerId}:${kind}`;
    const now = this.clock();
    if (isBurstLimit(limit)) {
      const bucket = this.buckets.get(key);
      const tokens = bucket === undefined ? limit.burst : tokensAt(bucket, now);
      return tokens >= 1 ? 0 : Math.ceil(((1 - tokens) * 1_000) / limit.perSecond);
    }
    const window = this.windows.get(key);
    if (window === undefined || window.count < limit.max) return 0;
    return Math.max(0, window.start + limit.windowMs - now);
  }

  private countInWindow(key: string, limit: WindowLimit, now: number): boolean {
    const window = this.windows.get(key);
    if (window === undefined || now - window.start >= limit.windowMs) {
      this.windows.delete(key);
      this.windows.set(key, { start: now, count: 1 });
      if (this.size > RATE_SWEEP_ABOVE) this.sweep(now);
      return true;
    }
    if (window.count >= limit.max) return false;
    window.count += 1;
    return true;
  }

  private takeToken(key: string, limit: BurstLimit, now: number): boolean {
    const bucket = this.buckets.get(key);
    const tokens = bucket === undefined ? limit.burst : tokensAt(bucket, now);
    // A refused envelope takes nothing: only what passed counts against the peer.
    const allowed = tokens >= 1;
    this.buckets.delete(key);
    this.buckets.set(key, { tokens: allowed ? tokens - 1 : tokens, at: now, limit });
    if (bucket === undefined && this.size > RATE_SWEEP_ABOVE) this.sweep(now);
    return allowed;
  }

  private sweep(now: number): void {
    for (const [key, window] of this.windows) {
      if (now - window.start <= RATE_ENTRY_MAX_AGE_MS) break;
      this.windows.delete(key);
    }
    for (const [key, bucket] of this.buckets) {
      if (now - bucket.at <= RATE_ENTRY_MAX_AGE_MS) break;
      // Forgetting a bucket refills it: only a full one may go.
      if (tokensAt(bucket, now) >= bucket.limit.burst) this.buckets.delete(key);
    }
  }
}

// ---------------------------------------------------------------------------
// Duplicate filter

export const DUPLICATE_WINDOW_MS = 300_000;
/** Most entries held; at the cap the oldest go first. */
export const DUPLICATE_FILTER_CAP = 10_000;

interface SeenEntry {
  latest: string;
  at: number;
}

/**
 * Remembers, per key (peer, message and, for reactions, emoji), the latest
 * action or body seen and when. Only a repeat of that latest value within
 * 300 s is a duplicate: a reaction added, removed and added again, or an edit
 * to A, B and back to A, all apply. Entries stay in the order they were last
 * set; expired ones are swept from the front, and past the cap the oldest go.
 */
export class DuplicateFilter {
  private readonly seen = new Map<string, SeenEntry>();

  constructor(
    private readonly clock: Clock = monotonicClock,
    private readonly cap: number = DUPLICATE_FILTER_CAP,
  ) {}

  /** True when `latest` repeats the value last seen under `key` within 300 s; otherwise records it. */
  isDuplicate(key: string, latest = ''): boolean {
    const now = this.clock();
    const entry = this.seen.get(key);
    if (entry !== undefined) {
      // The time of a repeat is not refreshed: it expires 300 s after it was first seen.
      if (entry.latest === latest && now - entry.at < DUPLICATE_WINDOW_MS) return true;
      this.seen.delete(key);
    }
    this.seen.set(key, { latest, at: now });
    if (this.seen.size > this.cap) this.sweep(now);
    return false;
  }

  get size(): number {
    return this.seen.size;
  }

  private sweep(now: number): void {
    for (const [key, entry] of this.seen) {
      if (this.seen.size <= this.cap && now - entry.at < DUPLICATE_WINDOW_MS) break;
      this.seen.delete(key);
    }
  }
}

/**
 * A short stand-in for a long text in filter keys and values (53-bit hash and
 * length). Message ids and bodies come from the peer and may be long; a
 * collision can only make that same peer's own action count as a repeat.
 */
export function digest(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return `${text.length.toString(36)}.${(4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36)}`;
}

const SHORT_KEY_PART = 64;
const keyPart = (text: string): string => (text.length <= SHORT_KEY_PART ? text : `#${digest(text)}`);

export const reactionKey = (peerId: string, messageId: string, emoji: string): string =>
  `reaction:${peerId}:${keyPart(messageId)}:${emoji}`;
export const editKey = (peerId: string, messageId: string): string => `edit:${peerId}:${keyPart(messageId)}`;
export const deleteKey = (peerId: string, messageId: string): string => `delete:${peerId}:${keyPart(messageId)}`;

/** The limiter and the filter of this front end: they outlive sessions. */
export const sharedRateLimiter = new RateLimiter();
export const sharedDuplicateFilter = new DuplicateFilter();

// ---------------------------------------------------------------------------
// Contexts and handlers

/** The links, as handlers use them (the connection manager fits). */
export interface PeerLinks {
  /** Sends one text to the peer; true only when it left on an open link. */
  send(peerId: string, text: string): boolean;
  /** The peer's data channel is open. */
  isLinked(peerId: string): boolean;
  /** The largest text (UTF-8 bytes) the peer's open link carries in one message, when known. */
  maxMessageSize?(peerId: string): number | undefined;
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

// ---------------------------------------------------------------------------
// The type table's routing rules

interface Rule {
  rate?: RateKind;
  /**
   * Over the limit, the latest envelope of the peer waits for the limit to
   * let it pass (the ones it replaces are dropped), each with a debug line
   * ending in these texts. Without: silently dropped.
   */
  latestWaits?: { held: string; dropped: string };
  /** Logged and counted when the check fails; silent without. */
  warning?: string;
}

const RULES: Readonly<Record<EnvelopeType, Rule>> = {
  // Over the limit a chat is dropped before any receipt: the next history request brings it back.
  chat: { rate: 'chat', warning: 'rejected invalid chat message from' },
  'message-delivered': { rate: 'message-delivered' },
  'message-read': { rate: 'message-read' },
  'message-reaction': { rate: 'message-reaction' },
  'message-edit': {},
  'message-deleted': {},
  typing: { rate: 'typing' },
  'set-disappearing-timer': {
    rate: 'set-disappearing-timer',
    warning: 'rejected invalid set-disappearing-timer from',
  },
  // A request that came too soon is not lost: a peer whose link closed and opened again
  // within 10 s (a reload, a flap) still gets its history, only later.
  'sync-request': {
    rate: 'sync-request',
    latestWaits: { held: 'held — one is answered every 10 s', dropped: 'dropped — one is answered every 10 s' },
    warning: 'rejected invalid sync-request from',
  },
  'sync-response': { warning: 'rejected invalid sync-response from' },
  'cr-sync-request': { warning: 'rejected invalid cr-sync-request from' },
  'cr-sync-response': { warning: 'rejected invalid cr-sync-response from' },
  'cr-sync-push': {},
  'key-exchange': { warning: 'rejected invalid key-exchange from' },
  'key-rotated': { warning: 'rejected invalid key-rotated from' },
  'contact-request': { warning: 'rejected contact-request with empty displayName from' },
  'contact-response': { warning: 'rejected contact-response with invalid displayName from' },
  'group-invite': { warning: 'rejected invalid group invite from' },
  'group-member-removed': { warning: 'rejected invalid group-member-removed from' },
  'group-leave': { warning: 'rejected invalid group-leave from' },
  'file-offer': { warning: 'rejected invalid file-offer from' },
  'file-accept': { warning: 'rejected invalid file-accept from' },
  'file-chunk': { warning: 'rejected invalid file-chunk from' },
  'dir-offer': { warning: 'rejected invalid dir-offer from' },
  'file-request': { warning: 'rejected invalid file-request from' },
  'resume-transfer': { warning: 'rejected invalid resume-transfer from' },
  'resume-accept': { warning: 'rejected invalid resume-accept from' },
  'resume-reject': { warning: 'rejected invalid resume-reject from' },
  'call-offer': { rate: 'call' },
  'call-answer': { rate: 'call' },
  'call-end': { rate: 'call' },
  'screen-share': { rate: 'call' },
  'voice-sdp': {},
  'voice-ice': {},
  presence: { rate: 'presence' },
  'known-servers': {},
  'device-proof': { warning: 'rejected invalid device-proof from' },
};

/** Types whose handler the dispatcher waits for before it resolves. */
export const AWAITED_TYPES: ReadonlySet<EnvelopeType> = new Set<EnvelopeType>([
  'cr-sync-request',
  'cr-sync-response',
  'key-exchange',
  'key-rotated',
  'file-accept',
  'file-chunk',
  'file-request',
  'resume-transfer',
  'group-invite',
  'contact-request',
  'contact-response',
  'device-proof',
]);

/** What an unproven link keyed by our own peer id may carry. */
const BEFORE_DEVICE_PROOF: ReadonlySet<string> = new Set(['key-exchange', 'device-proof']);
const VOICE_TYPES: ReadonlySet<string> = new Set(['voice-sdp', 'voice-ice']);

let utf8Scratch: Uint8Array | null = null;
const utf8Encoder = new TextEncoder();

/**
 * More than `max` (at most 512 KiB) bytes in UTF-8? Encodes into a reused
 * buffer of `max` bytes: the text fits whole exactly when it has no more.
 * A lone surrogate counts as the 3 bytes of U+FFFD, as it would be sent.
 */
export function utf8LengthExceeds(text: string, max: number): boolean {
  if (text.length > max) return true;
  if (text.length * 3 <= max) return false; // at most 3 bytes per UTF-16 unit
  if (max > MAX_ENVELOPE_BYTES) throw new RangeError('utf8LengthExceeds: limit above the envelope size');
  utf8Scratch ??= new Uint8Array(MAX_ENVELOPE_BYTES);
  return utf8Encoder.encodeInto(text, utf8Scratch.subarray(0, max)).read < text.length;
}

function errorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.length > 200 ? `${text.slice(0, 200)}…` : text;
}

export type RejectionMetric = 'webrtc.rejected' | 'webrtc.rate_limited';

export interface DispatcherOptions {
  /** The modules' handler tables; each type may be claimed once. */
  handlers?: readonly HandlerTable[];
  limiter?: RateLimiter;
  duplicates?: DuplicateFilter;
  /** Wall clock (ms since the epoch): message ids are dated by it. */
  now?: Clock;
  log?: CategoryLogger;
  count?: (metric: RejectionMetric) => void;
  /** Timers for envelopes held by their rate limit (the browser's by default). */
  timers?: DispatcherTimers;
}

export interface DispatcherTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const browserTimers: DispatcherTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** An envelope waiting for its rate limit, and the timer that brings it back. */
interface HeldEnvelope {
  ctx: DispatchContext;
  data: string;
  timer: unknown;
}

type AnyHandler = (ctx: DispatchContext, peerId: string, envelope: unknown) => unknown;

export class MessageDispatcher {
  private readonly handlers = new Map<EnvelopeType, AnyHandler>();
  private readonly limiter: RateLimiter;
  private readonly duplicates: DuplicateFilter;
  private readonly now: Clock;
  private readonly log: CategoryLogger;
  private readonly count: (metric: RejectionMetric) => void;
  private readonly timers: DispatcherTimers;
  /** By peer id and type: the latest envelope over its limit, for the rate kinds whose latest waits. */
  private readonly held = new Map<string, HeldEnvelope>();

  constructor(options: DispatcherOptions = {}) {
    for (const table of options.handlers ?? []) this.register(table);
    this.limiter = options.limiter ?? sharedRateLimiter;
    this.duplicates = options.duplicates ?? sharedDuplicateFilter;
    this.now = options.now ?? Date.now;
    this.log = options.log ?? log.webrtc;
    this.count = options.count ?? incrementCounter;
    this.timers = options.timers ?? browserTimers;
  }

  /** Forgets the envelopes waiting for their rate limit (the session ended). */
  destroy(): void {
    for (const waiting of this.held.values()) this.timers.clearTimeout(waiting.timer);
    this.held.clear();
  }

  /** Adds a module's handlers; a type another table claimed already throws. */
  register(table: HandlerTable): void {
    for (const type of Object.keys(table)) {
      if (!isEnvelopeType(type)) throw new Error(`handler for unknown envelope type ${type}`);
      if (this.handlers.has(type)) throw new Error(`two handlers for envelope type ${type}`);
      this.handlers.set(type, table[type] as AnyHandler);
    }
  }

  /** Whether a module registered a handler for the type. */
  handles(type: EnvelopeType): boolean {
    return this.handlers.has(type);
  }

  /** Checks and routes one received message; never throws. See the file's header. */
  readonly dispatch = async (ctx: DispatchContext, peerId: string, data: unknown): Promise<DispatchOutcome> => {
    try {
      return await this.route(ctx, peerId, data);
    } catch (error) {
      // A failing check or lookup of our own; the handlers' failures are caught in `run`.
      this.reject('invalid message from', peerId, errorText(error));
      return 'rejected';
    }
  };

  private async route(ctx: DispatchContext, peerId: string, data: unknown): Promise<DispatchOutcome> {
    if (typeof data !== 'string') return this.reject('invalid message from', peerId, 'binary data');
    if (data.length > MAX_ENVELOPE_CHARS || utf8LengthExceeds(data, MAX_ENVELOPE_BYTES)) {
      return this.reject(`rejected oversized message from ${peerTag(peerId)}`);
    }

    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch (error) {
      return this.reject('invalid message from', peerId, errorText(error));
    }
    if (parsed === null) return this.reject('invalid message from', peerId, 'null');
    const type = isRecord(parsed) ? own(parsed, 'type') : undefined;
    if (!isRecord(parsed) || typeof type !== 'string' || type === '') {
      return this.reject('rejected message without type from', peerId);
    }
    if (!isEnvelopeType(type)) {
      return this.reject('rejected unknown message type from', peerId, JSON.stringify(type.slice(0, 40)));
    }

    const fromOwnId = ctx.localPeerId !== null && peerId.toLowerCase() === ctx.localPeerId.toLowerCase();
    if (fromOwnId && !BEFORE_DEVICE_PROOF.has(type) && !ctx.ownDeviceProven()) {
      return this.reject(`device proof missing from ${peerTag(peerId)}`);
    }
    if (type === 'device-proof' && !fromOwnId) {
      this.log.debug('ignored device-proof from', peerTag(peerId), '— not our own peer id');
      return 'ignored';
    }

    if (VOICE_TYPES.has(type)) {
      const envelope = checkEnvelope(type, parsed, this.now());
      return envelope === null || envelope === IGNORED ? 'ignored' : this.run(ctx, peerId, envelope);
    }

    const version = own(parsed, 'v');
    if (typeof version === 'number' && version > PROTOCOL_VERSION) {
      this.log.warn(`peer ${peerId.slice(0, 8)} uses protocol v${version} (we support v${PROTOCOL_VERSION})`);
    }

    const rule = RULES[type];
    if (rule.rate !== undefined && !this.limiter.allowRate(peerId, rule.rate)) {
      this.count('webrtc.rate_limited');
      if (rule.latestWaits === undefined) return 'rate-limited';
      return this.hold(ctx, peerId, type, rule.rate, rule.latestWaits, data);
    }

    const envelope = checkEnvelope(type, parsed, this.now());
    if (envelope === IGNORED) return 'ignored';
    if (envelope === null) return rule.warning === undefined ? 'ignored' : this.reject(rule.warning, peerId);

    switch (envelope.type) {
      case 'message-reaction':
        if (this.duplicates.isDuplicate(reactionKey(peerId, envelope.messageId, envelope.emoji), envelope.action)) {
          return 'duplicate';
        }
        break;
      case 'message-edit':
        if (this.duplicates.isDuplicate(editKey(peerId, envelope.messageId), digest(envelope.newBody))) {
          return 'duplicate';
        }
        break;
      case 'message-deleted': {
        const fresh = envelope.messageIds.filter((id) => !this.duplicates.isDuplicate(deleteKey(peerId, id)));
        if (fresh.length === 0) return 'duplicate';
        return this.run(ctx, peerId, { type: 'message-deleted', messageIds: fresh });
      }
    }
    return this.run(ctx, peerId, envelope);
  }

  /**
   * Keeps the peer's latest envelope of a type over its rate limit and
   * dispatches it again once the limit lets one pass; an envelope it
   * replaces is dropped.
   */
  private hold(
    ctx: DispatchContext,
    peerId: string,
    type: EnvelopeType,
    kind: RateKind,
    texts: { held: string; dropped: string },
    data: string,
  ): 'held' | 'rate-limited' {
    const key = `${peerId}:${type}`;
    const waiting = this.held.get(key);
    if (waiting !== undefined) {
      this.log.debug(`${type} from ${peerTag(peerId)} ${texts.dropped}`);
      waiting.ctx = ctx;
      waiting.data = data;
      return 'rate-limited';
    }
    this.log.debug(`${type} from ${peerTag(peerId)} ${texts.held}`);
    const entry: HeldEnvelope = { ctx, data, timer: null };
    entry.timer = this.timers.setTimeout(() => {
      if (this.held.get(key) !== entry) return;
      this.held.delete(key);
      void this.dispatch(entry.ctx, peerId, entry.data);
    }, this.limiter.waitMs(peerId, kind));
    this.held.set(key, entry);
    return 'held';
  }

  /** Calls the type's handler, waiting for it where the type says so; no failure escapes. */
  private async run(ctx: DispatchContext, peerId: string, envelope: EnvelopeOf<EnvelopeType>): Promise<DispatchOutcome> {
    const handler = this.handlers.get(envelope.type);
    if (handler === undefined) {
      this.log.debug('no handler for', envelope.type, 'from', peerTag(peerId), '— dropped');
      return 'unowned';
    }
    try {
      const result = handler(ctx, peerId, envelope);
      if (result instanceof Promise) {
        if (AWAITED_TYPES.has(envelope.type)) {
          await result;
        } else {
          result.catch((error: unknown) => this.reject('invalid message from', peerId, errorText(error)));
        }
      }
      return 'handled';
    } catch (error) {
      this.reject('invalid message from', peerId, errorText(error));
      return 'failed';
    }
  }

  /** Logs a rejection (the text, then the short peer id when given) and counts it. */
  private reject(text: string, peerId?: string, detail?: string): 'rejected' {
    const parts: unknown[] = [text];
    if (peerId !== undefined) parts.push(peerTag(peerId));
    if (detail !== undefined) parts.push(`(${detail})`);
    this.log.warn(...parts);
    this.count('webrtc.rejected');
    return 'rejected';
  }
}
