import { errorText } from '../../services/commands';
import type { CategoryLogger } from '../../services/logger';
import type { NativeInvoke } from '../../services/nativeCommands';
import type { BoundedIdSet } from './bounded';
import { conversationKey, integerOr, toMessage } from './records';
import { ulidTime } from './ulid';
import { FIRST_LOAD_PAGE, LOAD_PAGE, MAX_DELETED_IDS, MAX_HELD_MESSAGES, type ChatMessage, type ChatMessageRow } from './types';

/** What the loader needs of the store it fills. */
export interface HistoryHost {
  call: NativeInvoke;
  log: CategoryLogger;
  deleted: BoundedIdSet;
  /** Number of messages held. */
  size(): number;
  isHeld(id: string): boolean;
  /** The held messages in id order. */
  held(): readonly ChatMessage[];
  now(): number;
  /** Holds new messages in id order, with the statuses their rows bring; they are announced by `announce`. */
  holdRows(messages: readonly ChatMessage[], statuses: readonly number[]): void;
  announce(): void;
  /** The key of two peers' direct conversation, as the store files it (by the ids they stand for now). */
  directKey?(a: string, b: string): string;
}

/**
 * The start-up load of the history and the later incremental loads. The
 * newest page is read first; older pages follow in the background until the
 * store is full or the history is read to its start.
 */
export class HistoryLoader {
  /** Where the older pages start, from the start-up load until `whenLoaded` starts reading them. */
  private olderFrom: { read: number; oldest: string; generation: number } | null = null;
  /** The older pages of the start-up load, while they are being read; null once done. */
  private olderLoad: Promise<void> | null = null;
  /** Raised by "Delete all messages": pages of an earlier load are not taken any more. */
  private generation = 0;
  /** Direct conversations deleted while the older pages load: their rows in later pages are not taken. */
  private readonly droppedWhileLoading = new Set<string>();

  constructor(private readonly host: HistoryHost) {}

  private directKey(a: string, b: string): string {
    return this.host.directKey ? this.host.directKey(a, b) : conversationKey(a, b);
  }

  /** Tombstones, then the newest page of the history. */
  async loadFirst(): Promise<void> {
    const { call, log: db } = this.host;
    try {
      const pruned = await call('db_prune_deleted_ids', { maxKeep: MAX_DELETED_IDS });
      if (typeof pruned === 'number' && pruned > 0) db.info(`pruned ${pruned} stale deleted message IDs`);
      const ids = await call('db_get_deleted_message_ids');
      for (const id of ids) if (typeof id === 'string') this.host.deleted.add(id);
      db.info(`loaded ${ids.length} deleted message IDs`);
    } catch (reason) {
      db.warn('failed to load deleted message IDs:', errorText(reason));
    }

    const generation = this.generation;
    let first: ChatMessageRow[] | null = null;
    try {
      first = await call('db_get_all_messages', { limit: FIRST_LOAD_PAGE });
      if (this.takeRows(first) > 0) this.host.announce();
    } catch (reason) {
      db.error('failed to load messages from SQLite:', errorText(reason));
    }
    if (first !== null) {
      if (first.length < FIRST_LOAD_PAGE) db.info(`loaded ${first.length} messages from SQLite`);
      else this.olderFrom = { read: first.length, oldest: first[0]!.id, generation };
    }
  }

  /** Reads the older pages of the start-up load, if not started yet; resolves once they are read. */
  whenLoaded(): Promise<void> {
    const from = this.olderFrom;
    if (from) {
      this.olderFrom = null;
      this.olderLoad = this.loadOlderPages(from.read, from.oldest, from.generation).finally(() => (this.olderLoad = null));
    }
    return this.olderLoad ?? Promise.resolve();
  }

  /** Whether the start-up load has older pages to read or is reading them. */
  get loadingOlder(): boolean {
    return this.olderFrom !== null || this.olderLoad !== null;
  }

  /** A direct conversation was deleted: rows of it in older pages still to come are not taken. */
  conversationDropped(localPeerId: string, peerId: string): void {
    if (this.loadingOlder) this.droppedWhileLoading.add(this.directKey(localPeerId, peerId));
  }

  /** Every message was cleared: pages of the start-up load still to come are not taken. */
  allDropped(): void {
    this.generation += 1;
  }

  /** Reads pages below `oldest` until the store is full or the history ends; logs the rows read in all. */
  private async loadOlderPages(read: number, oldest: string, generation: number): Promise<void> {
    const { call, log: db } = this.host;
    try {
      while (generation === this.generation) {
        const limit = Math.min(LOAD_PAGE, MAX_HELD_MESSAGES - this.host.size());
        if (limit <= 0) break;
        const rows = await call('db_get_all_messages', { limit, beforeId: oldest });
        if (generation !== this.generation) break;
        read += rows.length;
        if (this.takeRows(rows, true) > 0) this.host.announce();
        // A short page is the start of the history; a page not below the cursor would read it again.
        if (rows.length < limit || !(rows[0]!.id < oldest)) break;
        oldest = rows[0]!.id;
      }
      db.info(`loaded ${read} messages from SQLite`);
    } catch (reason) {
      db.error('failed to load messages from SQLite:', errorText(reason));
    } finally {
      this.droppedWhileLoading.clear();
    }
  }

  /**
   * Holds the rows that are neither held nor deleted, with their statuses;
   * returns how many. Older pages also leave out conversations deleted since
   * the load began.
   */
  private takeRows(rows: readonly ChatMessageRow[], olderPage = false): number {
    let taken: Array<{ message: ChatMessage; status: number }> = [];
    let last = '';
    let ordered = true;
    for (const row of rows) {
      if (!row || typeof row.id !== 'string' || this.host.isHeld(row.id) || this.host.deleted.has(row.id)) continue;
      if (olderPage && this.droppedWhileLoading.has(this.directKey(row.senderPeerId, row.recipientPeerId))) continue;
      const message = toMessage(row);
      if (message.id <= last) ordered = false;
      last = message.id;
      taken.push({ message, status: integerOr(row.deliveryStatus, 0) });
    }
    if (taken.length === 0) return 0;
    if (!ordered) taken = taken.sort((a, b) => (a.message.id < b.message.id ? -1 : a.message.id > b.message.id ? 1 : 0));
    this.host.holdRows(
      taken.map((t) => t.message),
      taken.map((t) => t.status),
    );
    return taken.length;
  }

  /**
   * Loads what the native store holds beyond the newest message in memory.
   * Ids dated in the future are passed over when choosing where to start, so
   * one far-future id cannot hide everything after it.
   */
  async loadNew(): Promise<void> {
    const now = this.host.now();
    const list = this.host.held();
    let lastId = '';
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const id = list[i]!.id;
      const time = ulidTime(id);
      if (Number.isFinite(time) && time <= now) {
        lastId = id;
        break;
      }
    }
    try {
      const rows = await this.host.call('db_get_messages_since', { lastId });
      const added = this.takeRows(rows);
      if (added > 0) this.host.announce();
      this.host.log.info(`incrementally loaded ${added} new messages from SQLite`);
    } catch (reason) {
      this.host.log.warn('failed to load new messages from SQLite:', errorText(reason));
    }
  }
}
