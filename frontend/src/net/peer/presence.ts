/**
 * Presence: our own status (online, or away after five minutes without
 * input) and what other peers announced, combined with whether they are
 * reachable into the word the screens show. Also keeps which peers announced
 * themselves as bots.
 *
 * The idle check reads a monotonic clock (a wall clock stepped back would
 * otherwise keep us "online" for the size of the step), and that clock can be
 * moved forward on its own through `advanceIdleClock`, so a test can make us
 * idle without moving the page's clock and with it every other timer.
 */
import { browserTimers, type CategoryLogger, type TimerHandle, type Timers } from '../deps';
import { createEventStore, type EventStore } from '../../services/eventStore';
import { log as appLog } from '../../services/logger';

export type LocalStatus = 'online' | 'away';
/** How a peer's presence is shown. */
export type PresenceWord = 'online' | 'away' | 'offline';

/** No input this long turns online into away. */
export const IDLE_LIMIT_MS = 300_000;
export const IDLE_CHECK_INTERVAL_MS = 30_000;
/** Announced statuses kept; the earliest inserted goes first. */
export const MAX_ANNOUNCED = 500;
/** Bot flags kept; a dropped flag reads as "not a bot". */
export const MAX_BOT_FLAGS = 1_000;

/** Window events that count as the user being there. */
export const ACTIVITY_EVENTS = ['mousemove', 'mousedown', 'keydown', 'touchstart', 'scroll', 'focus'] as const;

/** Where activity is listened for: the window. */
export interface ActivityTarget {
  addEventListener(type: string, listener: () => void, options?: AddEventListenerOptions): void;
  removeEventListener(type: string, listener: () => void, options?: EventListenerOptions): void;
}

export interface PresenceOptions {
  /** The window, or null where there is none (no activity is then seen). */
  target: ActivityTarget | null;
  /** A monotonic clock in milliseconds (`performance.now`). */
  now: () => number;
  timers: Timers;
  log: CategoryLogger;
}

function defaultOptions(): PresenceOptions {
  return {
    target: typeof window !== 'undefined' ? window : null,
    now: () => performance.now(),
    timers: browserTimers,
    log: appLog.webrtc,
  };
}

function isLocalStatus(value: unknown): value is LocalStatus {
  return value === 'online' || value === 'away';
}

export class PresenceTracker {
  private readonly options: PresenceOptions;
  private status: LocalStatus = 'online';
  private lastActivity: number;
  /** Added to the injected clock by `advanceIdleClock`. */
  private clockOffset = 0;
  private readonly localListeners = new Set<(status: LocalStatus) => void>();
  /** Peer id → announced status, in insertion order. */
  private readonly announced = new Map<string, LocalStatus>();
  /** Peers whose last announcement said `isBot` true, oldest first. */
  private readonly bots = new Set<string>();
  private readonly remote: EventStore = createEventStore();
  private tracking: (() => void) | null = null;

  constructor(options: Partial<PresenceOptions> = {}) {
    this.options = { ...defaultOptions(), ...options };
    this.lastActivity = this.now();
  }

  // ----- local status -----

  localStatus(): LocalStatus {
    return this.status;
  }

  /** Called with the new status whenever ours changes. Returns the unsubscribe function. */
  subscribeLocal(listener: (status: LocalStatus) => void): () => void {
    const entry = (status: LocalStatus) => listener(status);
    this.localListeners.add(entry);
    return () => {
      this.localListeners.delete(entry);
    };
  }

  /**
   * Listens for activity on the window and starts the idle check. Returns the
   * function that stops both. A second call while tracking returns a no-op.
   */
  startTracking(): () => void {
    if (this.tracking) return () => undefined;
    const { target, timers } = this.options;
    const onActivity = () => this.recordActivity();
    for (const type of ACTIVITY_EVENTS) target?.addEventListener(type, onActivity, { passive: true });
    let timer: TimerHandle | null = null;
    const schedule = () => {
      timer = timers.setTimeout(() => {
        timer = null;
        this.checkIdle();
        if (this.tracking === stop) schedule();
      }, IDLE_CHECK_INTERVAL_MS);
    };
    const stop = () => {
      if (this.tracking !== stop) return;
      this.tracking = null;
      for (const type of ACTIVITY_EVENTS) target?.removeEventListener(type, onActivity);
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    };
    this.tracking = stop;
    this.lastActivity = this.now();
    schedule();
    return stop;
  }

  /** The user did something: note the time and come back online. */
  recordActivity(): void {
    this.lastActivity = this.now();
    if (this.status !== 'online') this.setStatus('online');
  }

  /**
   * Test hook: moves the idle clock forward (only this tracker's clock) and
   * runs the idle check at once.
   */
  advanceIdleClock(ms: number): void {
    if (!Number.isFinite(ms) || ms <= 0) return;
    this.clockOffset += ms;
    this.checkIdle();
  }

  // ----- other peers -----

  /**
   * Records a `presence` announcement. A status other than "online" or
   * "away" changes nothing; `isBot`, when present, sets the bot flag (only
   * the boolean true makes a bot). Subscribers hear of a change.
   */
  record(peerId: string, status: unknown, isBot?: unknown): void {
    if (!isLocalStatus(status)) return;
    let changed = false;
    if (isBot !== undefined) changed = this.setBot(peerId, isBot === true);
    if (this.announced.get(peerId) !== status) {
      if (!this.announced.has(peerId) && this.announced.size >= MAX_ANNOUNCED) {
        const earliest = this.announced.keys().next().value;
        if (earliest !== undefined) this.announced.delete(earliest);
      }
      this.announced.set(peerId, status);
      changed = true;
    }
    if (changed) this.remote.notify();
  }

  /** The peer's link closed: its announced status is dropped, its bot flag stays. */
  forget(peerId: string): void {
    if (this.announced.delete(peerId)) this.remote.notify();
  }

  /** The status the peer last announced, if the table still holds it. */
  announcedStatus(peerId: string): LocalStatus | undefined {
    return this.announced.get(peerId);
  }

  /** What to show for a peer: offline unless reachable, then its announced status or online. */
  displayed(peerId: string, reachable: boolean): PresenceWord {
    if (!reachable) return 'offline';
    return this.announced.get(peerId) ?? 'online';
  }

  /** True only when the peer's last `isBot` was the boolean true (and the flag is still kept). */
  isBot(peerId: string): boolean {
    return this.bots.has(peerId);
  }

  /** Called whenever the announced table or the bot flags change. */
  subscribe(callback: () => void): () => void {
    return this.remote.subscribe(callback);
  }

  /** Moves on every change of the announced table or the bot flags. */
  getVersion(): number {
    return this.remote.getVersion();
  }

  // ----- internals -----

  private now(): number {
    return this.options.now() + this.clockOffset;
  }

  private checkIdle(): void {
    if (this.status === 'online' && this.now() - this.lastActivity >= IDLE_LIMIT_MS) {
      this.setStatus('away');
      this.options.log.info('presence: local status → away');
    }
  }

  private setStatus(status: LocalStatus): void {
    this.status = status;
    for (const listener of [...this.localListeners]) {
      try {
        listener(status);
      } catch (error) {
        this.options.log.error('presence listener failed:', error);
      }
    }
  }

  private setBot(peerId: string, bot: boolean): boolean {
    if (!bot) return this.bots.delete(peerId);
    const had = this.bots.delete(peerId); // re-inserted as the newest
    if (!had && this.bots.size >= MAX_BOT_FLAGS) {
      const oldest = this.bots.values().next().value;
      if (oldest !== undefined) this.bots.delete(oldest);
    }
    this.bots.add(peerId);
    return !had;
  }
}
