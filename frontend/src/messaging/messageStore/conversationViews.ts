import { createEventStore, type EventStore, type ReadableStore } from '../../services/eventStore';
import type { ChatMessage, ConversationSnapshot, DeletedMark } from './types';

const EMPTY: readonly ChatMessage[] = Object.freeze([]);

/**
 * The conversations as the screens see them: a frozen list per conversation
 * key, handed out until that conversation changes, and one observable per
 * conversation whose snapshot is replaced only by changes of that
 * conversation. Changes are marked as they happen and announced together by
 * `announce`, once the store's change is complete.
 */
export class ConversationViews {
  private readonly lists = new Map<string, readonly ChatMessage[]>();
  private readonly snapshots = new Map<string, ConversationSnapshot>();
  private readonly versions = new Map<string, number>();
  private readonly observers = new Map<string, { events: EventStore; store: ReadableStore<ConversationSnapshot> }>();
  private readonly marked = new Set<string>();
  private allMarked = false;

  /**
   * `held(key)`: the store's own list of a conversation (not copied until a screen asks);
   * `marks(key)`: the marks of its deleted messages.
   */
  constructor(
    private readonly held: (key: string) => readonly ChatMessage[] | undefined,
    private readonly marks: (key: string) => readonly DeletedMark[] = () => [],
  ) {}

  /** The conversation's messages, oldest first: the same frozen list until it changes. */
  list(key: string): readonly ChatMessage[] {
    let list = this.lists.get(key);
    if (!list) {
      const messages = this.held(key);
      list = messages && messages.length > 0 ? Object.freeze([...messages]) : EMPTY;
      this.lists.set(key, list);
    }
    return list;
  }

  /**
   * The conversation's snapshot, a new one after each change of it. Its list
   * is copied when first read: an observer that is told of every message of
   * a burst and compares snapshots copies nothing until it draws.
   */
  snapshot(key: string): ConversationSnapshot {
    let snapshot = this.snapshots.get(key);
    if (!snapshot) {
      let messages: readonly ChatMessage[] | null = null;
      const read = () => (messages ??= this.list(key));
      const marks = () => this.marks(key);
      snapshot = Object.freeze({
        version: this.versions.get(key) ?? 0,
        get messages() {
          return read();
        },
        get deleted() {
          return marks();
        },
      });
      this.snapshots.set(key, snapshot);
    }
    return snapshot;
  }

  /** The observable of one conversation; the same object for a key every time. */
  observe(key: string): ReadableStore<ConversationSnapshot> {
    let observer = this.observers.get(key);
    if (!observer) {
      const events = createEventStore();
      observer = { events, store: { subscribe: events.subscribe, getSnapshot: () => this.snapshot(key) } };
      this.observers.set(key, observer);
    }
    return observer.store;
  }

  /** Messages or statuses of these conversations changed: their lists are made anew. */
  listsChanged(keys: Iterable<string> | undefined): void {
    if (!keys) return;
    for (const key of keys) {
      this.lists.delete(key);
      this.redraw(key);
    }
  }

  /** Something these conversations draw changed (reactions, opened texts); their lists stay. */
  drawnChanged(keys: Iterable<string> | undefined): void {
    if (!keys) return;
    for (const key of keys) this.redraw(key);
  }

  /** Every conversation changed (all messages cleared). */
  allChanged(): void {
    this.lists.clear();
    this.snapshots.clear();
    for (const key of new Set([...this.versions.keys(), ...this.observers.keys()])) {
      this.versions.set(key, (this.versions.get(key) ?? 0) + 1);
    }
    this.allMarked = true;
  }

  /** Tells the observers of the conversations marked since the last announcement. */
  announce(): void {
    const keys = this.allMarked ? [...this.observers.keys()] : [...this.marked];
    this.allMarked = false;
    this.marked.clear();
    for (const key of keys) this.observers.get(key)?.events.notify();
  }

  private redraw(key: string): void {
    this.snapshots.delete(key);
    this.versions.set(key, (this.versions.get(key) ?? 0) + 1);
    this.marked.add(key);
  }
}
