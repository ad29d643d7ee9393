/** The platform the throttle runs on; the browser's by default. */
export interface ThrottleClock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const browserClock: ThrottleClock = {
  now: () => performance.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Least time between two redraws of the globe's data. */
export const MIN_REDRAW_GAP_MS = 1000;

/**
 * Runs the newest requested redraw at most once per gap, from a timer of
 * its own (never inside an animation frame or a React render): a server
 * that sends maps in quick succession costs one rebuild a second, and the
 * maps in between are skipped.
 */
export class RedrawThrottle<T> {
  private pending: { value: T } | null = null;
  private timer: unknown = null;
  private last = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly redraw: (value: T) => void,
    private readonly gapMs = MIN_REDRAW_GAP_MS,
    private readonly clock: ThrottleClock = browserClock,
  ) {}

  request(value: T): void {
    this.pending = { value };
    if (this.timer !== null) return;
    const wait = Math.max(0, this.last + this.gapMs - this.clock.now());
    this.timer = this.clock.setTimeout(() => this.run(), wait);
  }

  cancel(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }

  private run(): void {
    this.timer = null;
    const pending = this.pending;
    this.pending = null;
    if (pending === null) return;
    this.last = this.clock.now();
    this.redraw(pending.value);
  }
}
