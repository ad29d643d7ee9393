import { createEventStore, type ReadableStore } from '../services/eventStore';

/** A catch-up that brings more than this many messages is shown in the sidebar. */
export const SHOWN_FROM_MESSAGES = 200;

/**
 * How many messages the catch-ups running now have brought in; the snapshot
 * is null while no catch-up runs or it has brought 200 or fewer.
 */
export class SyncProgress implements ReadableStore<number | null> {
  private readonly events = createEventStore();
  private running = 0;
  private brought = 0;
  private shown: number | null = null;

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): number | null => this.shown;

  begin(): void {
    if (this.running === 0) this.brought = 0;
    this.running += 1;
  }

  add(messages: number): void {
    if (this.running === 0 || messages <= 0) return;
    this.brought += messages;
    this.show(this.brought > SHOWN_FROM_MESSAGES ? this.brought : null);
  }

  end(): void {
    if (this.running === 0) return;
    this.running -= 1;
    if (this.running === 0) this.show(null);
  }

  private show(value: number | null): void {
    if (value === this.shown) return;
    this.shown = value;
    this.events.notify();
  }
}

/** "12 400": groups of three digits apart. */
export function groupedCount(count: number): string {
  return String(Math.trunc(count)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

export function syncingLine(count: number): string {
  return `Syncing history… ${groupedCount(count)} messages`;
}
