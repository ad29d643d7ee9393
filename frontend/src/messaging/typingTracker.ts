export const TYPING_TIMEOUT_MS = 3_000;

export interface TypingTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const browserTimers: TypingTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * The peers currently typing to us. A peer leaves the set when it says it
 * stopped, 3 s after its last "typing" without a stop, or when its link
 * closes. The change callback gets a fresh copy of the set each time.
 */
export class TypingTracker {
  private readonly typing = new Set<string>();
  private readonly timers = new Map<string, unknown>();
  private snapshot: ReadonlySet<string> = new Set();

  constructor(
    private readonly onChange: (peers: ReadonlySet<string>) => void = () => {},
    private readonly clock: TypingTimers = browserTimers,
  ) {}

  handleTyping(peerId: string, isTyping: boolean): void {
    this.cancelTimer(peerId);
    if (isTyping) {
      this.typing.add(peerId);
      this.timers.set(
        peerId,
        this.clock.setTimeout(() => {
          this.timers.delete(peerId);
          this.typing.delete(peerId);
          this.report();
        }, TYPING_TIMEOUT_MS),
      );
    } else {
      this.typing.delete(peerId);
    }
    this.report();
  }

  clearPeer(peerId: string): void {
    this.cancelTimer(peerId);
    if (this.typing.delete(peerId)) this.report();
  }

  /** Cancels every timer and empties the set without reporting. */
  destroy(): void {
    for (const handle of this.timers.values()) this.clock.clearTimeout(handle);
    this.timers.clear();
    this.typing.clear();
    this.snapshot = new Set();
  }

  /** The typing peers: the same set object until it changes. */
  getTypingPeers(): ReadonlySet<string> {
    return this.snapshot;
  }

  isTyping(peerId: string): boolean {
    return this.typing.has(peerId);
  }

  private cancelTimer(peerId: string): void {
    const handle = this.timers.get(peerId);
    if (handle === undefined) return;
    this.clock.clearTimeout(handle);
    this.timers.delete(peerId);
  }

  private report(): void {
    this.snapshot = new Set(this.typing);
    this.onChange(new Set(this.typing));
  }
}
