import type { ReadableStore } from '../../services/eventStore';
import { createEventStore } from '../../services/eventStore';

/** How long a deletion can be taken back before it is made (and told to the peer). */
export const UNDO_DELETE_MS = 5_000;

export interface DeletionTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: DeletionTimers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Deletions the user asked for that can still be taken back: each is made
 * UNDO_DELETE_MS after it was asked, unless undone meanwhile. They outlive
 * the conversation screen (choosing another conversation does not cancel
 * them), and all are made at once when the page goes away.
 */
export class PendingDeletions implements ReadableStore<ReadonlySet<string>> {
  private readonly waiting = new Map<string, { handle: unknown; commit: () => void }>();
  private ids: ReadonlySet<string> = new Set();
  private readonly events = createEventStore();

  constructor(private readonly timers: DeletionTimers = realTimers) {}

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): ReadonlySet<string> => this.ids;

  /** Asks for a deletion; `commit` makes it once the time to undo is over. Asking again changes nothing. */
  schedule(id: string, commit: () => void): void {
    if (this.waiting.has(id)) return;
    const handle = this.timers.setTimeout(() => this.commit(id), UNDO_DELETE_MS);
    this.waiting.set(id, { handle, commit });
    this.changed();
  }

  /** Takes a deletion back; false when it was made already (or never asked). */
  undo(id: string): boolean {
    const entry = this.waiting.get(id);
    if (!entry) return false;
    this.timers.clearTimeout(entry.handle);
    this.waiting.delete(id);
    this.changed();
    return true;
  }

  /** Makes every deletion still waiting, now. */
  flush(): void {
    for (const id of [...this.waiting.keys()]) {
      this.timers.clearTimeout(this.waiting.get(id)!.handle);
      this.commit(id);
    }
  }

  private commit(id: string): void {
    const entry = this.waiting.get(id);
    if (!entry) return;
    this.waiting.delete(id);
    this.changed();
    entry.commit();
  }

  private changed(): void {
    this.ids = new Set(this.waiting.keys());
    this.events.notify();
  }
}

const byOwner = new WeakMap<object, PendingDeletions>();

/**
 * The pending deletions of one chat interface (one session): made when the
 * page is hidden for good, so a deletion asked just before closing the window
 * is not lost.
 */
export function pendingDeletionsOf(owner: object): PendingDeletions {
  let pending = byOwner.get(owner);
  if (!pending) {
    const made = new PendingDeletions();
    pending = made;
    byOwner.set(owner, made);
    if (typeof window !== 'undefined') window.addEventListener('pagehide', () => made.flush());
  }
  return pending;
}
