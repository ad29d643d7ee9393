/**
 * The dispatcher: one received message checked and routed, in this order
 * (dispatcher.ts tells how modules register their handlers).
 *
 * `dispatcher.dispatch(ctx, peerId, data)` is called by the session once per
 * data-channel message, with a `DispatchContext` built for that message (the
 * little the dispatcher itself needs of the session's current state), the
 * link's peer id and the received value as the channel gave it (binary values
 * are refused). It never throws and resolves to a `DispatchOutcome` saying
 * what became of the message; it resolves after the handler has finished for
 * the types in `AWAITED_TYPES`, and right after the handler was started for
 * the others. In order it:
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
 */

import { log, peerTag, type CategoryLogger } from '../../services/logger';
import { incrementCounter } from '../../services/usageCounters';
import {
  checkEnvelope,
  IGNORED,
  isEnvelopeType,
  isRecord,
  MAX_ENVELOPE_BYTES,
  MAX_ENVELOPE_CHARS,
  own,
  PROTOCOL_VERSION,
  type EnvelopeOf,
  type EnvelopeType,
} from '../envelope';
import type { Clock } from './clock';
import { deleteKey, digest, DuplicateFilter, editKey, reactionKey, sharedDuplicateFilter } from './duplicateFilter';
import type { DispatchContext, DispatchOutcome, HandlerTable } from './handlers';
import { RateLimiter, sharedRateLimiter, type RateKind } from './rateLimiter';
import { AWAITED_TYPES, BEFORE_DEVICE_PROOF, RULES, VOICE_TYPES } from './routingRules';
import { utf8LengthExceeds } from './utf8Length';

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
