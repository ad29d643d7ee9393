/**
 * The per-peer rate limits by kind (fixed windows and token buckets) and the
 * shared limiter that outlives sessions.
 */

import { monotonicClock, type Clock } from './clock';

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

/** The limiter of this front end: it outlives sessions. */
export const sharedRateLimiter = new RateLimiter();
