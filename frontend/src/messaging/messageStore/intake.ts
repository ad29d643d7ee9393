import type { OpenedBody } from '../sealedBodies';
import { decryptedBodyKey, toMessage } from './records';
import type { StoreParts } from './storeParts';
import { ARRIVAL_HOLD_MS, EVICTION_BATCH, MAX_HELD_MESSAGES, type ChatMessage, type MessageRecord } from './types';

/** Opened texts sent to the search index in one task. */
const INDEX_CHUNK = 200;

function defaultIdle(callback: () => void): void {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void) => unknown }).requestIdleCallback;
  if (typeof idle === 'function') idle(callback);
  else globalThis.setTimeout(callback, 0);
}

/**
 * How messages come into the store: added one by one (new, received,
 * caught up), added while their text is being opened, or loaded from the
 * native store; and how they leave it again when memory is full.
 */
export class Intake {
  /** Sealed arrivals being opened before screens are told of them. */
  private readonly opening = new Set<string>();
  private evictionPending = false;
  /** Opened texts waiting for the search index, oldest first. */
  private toIndex: Array<{ message: ChatMessage; plaintext: string; key: string }> = [];

  constructor(
    private readonly parts: StoreParts,
    private readonly scheduleIdle: (callback: () => void) => void = defaultIdle,
  ) {}

  /** True when the message was new and is now held and being stored; false when its id is held or deleted. */
  add(record: MessageRecord): boolean {
    const message = this.admit(record);
    if (!message) return false;
    this.parts.changed('messages');
    this.parts.mirror.insert(message);
    if (!message.encrypted && message.messageType === 'text') this.parts.mirror.index(message, message.body);
    return true;
  }

  /** See `MessageStore.storedOf`. */
  async storedOf(ids: readonly string[]): Promise<string[]> {
    await this.parts.mirror.whenInserted(ids);
    return ids.filter((id) => this.parts.index.has(id) && !this.parts.statuses.isFailed(id));
  }

  /** See `MessageStore.addOpening`. */
  addOpening(record: MessageRecord, opened: Promise<string>, announced?: () => void): boolean {
    const { timers, mirror, bodies, index } = this.parts;
    const message = this.admit(record);
    if (!message) return false;
    this.opening.add(message.id);
    // Writes about it wait for its insert from now on; the insert itself is sent in the task
    // after the screens are told, so that it does not compete with the opening and the drawing.
    mirror.holdInsert(message.id);
    let done = false;
    const announce = () => {
      if (done) return;
      done = true;
      timers.clearTimeout(timer);
      this.opening.delete(message.id);
      timers.setTimeout(() => mirror.startInsert(message), 0);
      this.parts.changed('messages');
      announced?.();
    };
    const timer = timers.setTimeout(announce, ARRIVAL_HOLD_MS);
    opened.then(
      (text) => {
        // Deleted, edited or evicted meanwhile: this text is not kept.
        if (index.get(message.id) !== message) return announce();
        const fresh = bodies.keep(message, text);
        // Announced already (the hold ran out): its conversation is told again, to draw the text.
        if (done) {
          if (fresh) this.bodiesOpened([{ message, text }]);
          return;
        }
        announce();
        if (fresh) this.indexSoon(message, text);
      },
      () => announce(),
    );
    return true;
  }

  /** A sealed arrival whose text is still being opened (screens have not been told of it yet). */
  isOpening(id: string): boolean {
    return this.opening.has(id);
  }

  /** Holds a new message; null when its id is held (counted as a duplicate) or deleted. */
  private admit(record: MessageRecord): ChatMessage | null {
    const { index, deleted, count } = this.parts;
    if (index.has(record.id)) {
      count('messages.duplicate');
      return null;
    }
    if (deleted.has(record.id)) return null;
    const message = toMessage(record);
    index.hold(message);
    this.parts.names.noted(message);
    this.scheduleEviction();
    count('messages.received');
    return message;
  }

  /** Holds rows read from the native store (in id order, none held), with their stored delivery statuses. */
  holdRows(messages: readonly ChatMessage[], statuses: readonly number[]): void {
    messages.forEach((message, i) => {
      this.parts.statuses.takeStored(message.id, statuses[i] ?? 0);
      this.parts.names.noted(message);
    });
    this.parts.index.holdAll(messages);
    this.scheduleEviction();
  }

  /** Texts opened for display: their conversations draw them, and they go to the search index soon. */
  bodiesOpened(opened: readonly OpenedBody[]): void {
    for (const { message, text } of opened) {
      this.parts.views.drawnChanged(this.parts.index.keysOf(message.id));
      this.indexSoon(message, text);
    }
    this.parts.redrawn();
  }

  /**
   * Indexes an opened text in a later task: the search index can wait, the drawing of the
   * text not. The texts of a whole batch go in tasks of INDEX_CHUNK, so that the frame that
   * draws them is not held behind thousands of index calls. An edit or deletion in between
   * replaces the held message and indexes its own text.
   */
  private indexSoon(message: ChatMessage, plaintext: string): void {
    this.toIndex.push({ message, plaintext, key: decryptedBodyKey(message) });
    if (this.toIndex.length === 1) this.parts.timers.setTimeout(() => this.indexSome(), 0);
  }

  private indexSome(): void {
    const some = this.toIndex.splice(0, INDEX_CHUNK);
    for (const { message, plaintext, key } of some) {
      const held = this.parts.index.get(message.id);
      if (held && decryptedBodyKey(held) === key) this.parts.mirror.index(held, plaintext);
    }
    if (this.toIndex.length > 0) this.parts.timers.setTimeout(() => this.indexSome(), 0);
  }

  private scheduleEviction(): void {
    if (this.parts.index.size <= MAX_HELD_MESSAGES || this.evictionPending) return;
    this.evictionPending = true;
    this.scheduleIdle(() => this.evict());
  }

  /** One idle pass: drops at most 5 000 of the oldest messages; another pass follows while the list is too long. */
  private evict(): void {
    this.evictionPending = false;
    const n = Math.min(EVICTION_BATCH, this.parts.index.size - MAX_HELD_MESSAGES);
    if (n <= 0) return;
    for (const message of this.parts.index.evictOldest(n)) {
      this.parts.names.dropped(message);
      this.parts.statuses.drop(message.id);
    }
    this.parts.db.info(`evicted ${n} oldest messages from memory cache`);
    this.parts.changed('messages');
    this.scheduleEviction();
  }
}
