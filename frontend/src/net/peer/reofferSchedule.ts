import type { TimerHandle, Timers } from '../deps';

/** The first wait before a link that ended is offered again. */
export const REOFFER_FIRST_MS = 2_000;
/** The longest wait: each link that ends without opening doubles the wait up to this. */
export const REOFFER_MAX_MS = 60_000;

/**
 * When each peer whose link ended is offered again: one pending timer per
 * peer, the wait doubling with each consecutive end (2 s, 4 s, ... 60 s).
 * `forget` (the link opened, or the peer left) starts the waits afresh.
 */
export class ReofferSchedule {
  private readonly attempts = new Map<string, number>();
  private readonly pending = new Map<string, TimerHandle>();

  constructor(
    private readonly timers: Timers,
    private readonly offer: (peerId: string) => void,
  ) {}

  /** Arms the peer's next offer (replacing a pending one) and returns its wait in ms. */
  schedule(peerId: string): number {
    const attempt = (this.attempts.get(peerId) ?? 0) + 1;
    this.attempts.set(peerId, attempt);
    const delay = Math.min(REOFFER_MAX_MS, REOFFER_FIRST_MS * 2 ** Math.min(attempt - 1, 16));
    this.cancel(peerId);
    this.pending.set(
      peerId,
      this.timers.setTimeout(() => {
        this.pending.delete(peerId);
        this.offer(peerId);
      }, delay),
    );
    return delay;
  }

  /** Drops the peer's pending offer and its count. */
  forget(peerId: string): void {
    this.cancel(peerId);
    this.attempts.delete(peerId);
  }

  clear(): void {
    for (const timer of this.pending.values()) this.timers.clearTimeout(timer);
    this.pending.clear();
    this.attempts.clear();
  }

  private cancel(peerId: string): void {
    const timer = this.pending.get(peerId);
    if (timer === undefined) return;
    this.timers.clearTimeout(timer);
    this.pending.delete(peerId);
  }
}
