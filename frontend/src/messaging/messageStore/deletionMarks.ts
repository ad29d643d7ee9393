import { errorText } from '../../services/commands';
import type { CategoryLogger } from '../../services/logger';
import type { NativeInvoke } from '../../services/nativeCommands';
import { isGroupKey } from './records';
import { insertSorted, removeSorted } from './sortedList';
import type { ChatMessage, DeletedMark } from './types';

/** The app setting the marks are kept under, beside the history they stand in. */
export const DELETION_MARKS_SETTING = 'deleted_message_marks';
/** Marks kept in all; beyond it the oldest-made go first. */
export const MAX_DELETION_MARKS = 2_000;
/** Longest id a stored mark may carry (message ids are ULIDs). */
const MAX_MARK_ID = 128;

const NONE: readonly DeletedMark[] = Object.freeze([]);

/**
 * The stored form: the conversation keys once, and per mark its id, time and
 * the indexes of the keys it is filed under.
 */
interface StoredMarks {
  v: 1;
  keys: string[];
  marks: Array<[string, number, ...number[]]>;
}

export interface DeletionMarksDeps {
  call: NativeInvoke;
  log: CategoryLogger;
  /** The conversations whose marks changed: their snapshots are drawn again. */
  changed(keys: Iterable<string>): void;
  /**
   * The key a conversation is filed under now (an id in it may stand for a
   * newer one after an identity rotation); the key itself by default.
   */
  currentKey?(key: string): string;
}

/**
 * The marks of deleted messages, by conversation key, in id order. They are
 * kept in memory and in one app setting, written by one writer with the
 * latest state (no message row is kept: a deleted message's row and text go).
 */
export class DeletionMarks {
  /** id → the mark and the keys it is filed under, oldest-made first. */
  private readonly byId = new Map<string, { mark: DeletedMark; keys: readonly string[] }>();
  private readonly byKey = new Map<string, DeletedMark[]>();
  /** Frozen lists handed to the screens, until their conversation's marks change. */
  private readonly frozen = new Map<string, readonly DeletedMark[]>();
  private writing: Promise<void> | null = null;
  private writeAgain = false;

  constructor(private readonly deps: DeletionMarksDeps) {}

  get size(): number {
    return this.byId.size;
  }

  /** The marks of a conversation key, in id order: the same frozen list until they change. */
  of(key: string): readonly DeletedMark[] {
    let list = this.frozen.get(key);
    if (!list) {
      const held = this.byKey.get(key);
      list = held && held.length > 0 ? Object.freeze([...held]) : NONE;
      this.frozen.set(key, list);
    }
    return list;
  }

  /**
   * A held message was deleted: its mark goes where it stood, under the keys it was filed
   * under (a group message's under its group's only: no screen draws its sender's pair).
   */
  record(message: ChatMessage, filed: readonly string[]): void {
    const keys = filed.some(isGroupKey) ? filed.filter(isGroupKey) : filed;
    if (keys.length === 0 || this.byId.has(message.id)) return;
    const timestamp = Number.isFinite(message.timestamp) ? message.timestamp : 0;
    this.put({ id: message.id, timestamp, deleted: true }, keys);
    this.trim();
    this.deps.changed(keys);
    this.persist();
  }

  /** Forgets the marks filed under `key` (the conversation was deleted); false when it had none. */
  dropConversation(key: string): boolean {
    const ids = (this.byKey.get(key) ?? []).map((m) => m.id);
    if (ids.length === 0) return false;
    const touched = new Set<string>();
    for (const id of ids) for (const k of this.remove(id)) touched.add(k);
    this.deps.changed(touched);
    this.persist();
    return true;
  }

  /** Forgets every mark ("Delete all messages"). */
  clear(): void {
    if (this.byId.size === 0) return;
    const keys = [...this.byKey.keys()];
    this.byId.clear();
    this.byKey.clear();
    this.frozen.clear();
    this.deps.changed(keys);
    this.persist();
  }

  /**
   * Start-up: the marks kept by earlier sessions; true when any came back. A damaged value
   * is passed over (and replaced with the next change).
   */
  async load(): Promise<boolean> {
    let text: string | null;
    try {
      text = await this.deps.call('db_get_app_setting', { key: DELETION_MARKS_SETTING });
    } catch (reason) {
      this.deps.log.warn('failed to load deletion marks:', errorText(reason));
      return false;
    }
    const stored = parseStored(text);
    const touched = new Set<string>();
    for (const [id, timestamp, ...at] of stored?.marks ?? []) {
      const keys = at.map((i) => stored!.keys[i]!);
      if (this.byId.has(id)) continue;
      this.put({ id, timestamp, deleted: true }, keys);
      for (const key of keys) touched.add(key);
    }
    if (touched.size === 0) return false;
    this.trim();
    this.deps.changed(touched);
    return true;
  }

  /** Resolves once the stored marks caught up with memory (tests). */
  async settled(): Promise<void> {
    while (this.writing) await this.writing;
  }

  /**
   * The ids of the conversations now stand for others (an identity rotation):
   * every mark is filed again under the keys of today, as the messages are.
   * What is stored keeps its keys; they are mapped again when read.
   */
  refile(): void {
    const current = this.deps.currentKey;
    if (!current) return;
    const moved = [...this.byId.values()].filter(({ keys }) => keys.some((key) => current(key) !== key));
    if (moved.length === 0) return;
    const touched = new Set<string>();
    for (const { mark, keys } of moved) {
      for (const key of this.remove(mark.id)) touched.add(key);
      this.put(mark, keys);
      for (const key of this.byId.get(mark.id)!.keys) touched.add(key);
    }
    this.deps.changed(touched);
  }

  private put(mark: DeletedMark, filed: readonly string[]): void {
    const current = this.deps.currentKey;
    const keys = current ? [...new Set(filed.map((key) => current(key)))] : filed;
    this.byId.set(mark.id, { mark, keys });
    for (const key of keys) {
      let list = this.byKey.get(key);
      if (!list) this.byKey.set(key, (list = []));
      insertSorted(list, mark);
      this.frozen.delete(key);
    }
  }

  /** Removes one mark; returns the keys it was filed under. */
  private remove(id: string): readonly string[] {
    const held = this.byId.get(id);
    if (!held) return [];
    this.byId.delete(id);
    for (const key of held.keys) {
      const list = this.byKey.get(key);
      if (!list) continue;
      removeSorted(list, id);
      if (list.length === 0) this.byKey.delete(key);
      this.frozen.delete(key);
    }
    return held.keys;
  }

  private trim(): void {
    const touched = new Set<string>();
    for (const id of this.byId.keys()) {
      if (this.byId.size <= MAX_DELETION_MARKS) break;
      for (const key of this.remove(id)) touched.add(key);
    }
    if (touched.size > 0) this.deps.changed(touched);
  }

  private persist(): void {
    if (this.writing) {
      this.writeAgain = true;
      return;
    }
    this.writing = this.writeLatest().finally(() => (this.writing = null));
  }

  /** Writes the latest state; a change made meanwhile is written after it, as one more write. */
  private async writeLatest(): Promise<void> {
    do {
      this.writeAgain = false;
      try {
        await this.deps.call('db_set_app_setting', { key: DELETION_MARKS_SETTING, value: JSON.stringify(this.stored()) });
      } catch (reason) {
        this.deps.log.warn('failed to persist deletion marks:', errorText(reason));
      }
    } while (this.writeAgain);
  }

  private stored(): StoredMarks {
    const keys: string[] = [];
    const indexOf = new Map<string, number>();
    const marks: StoredMarks['marks'] = [];
    for (const { mark, keys: filed } of this.byId.values()) {
      const at = filed.map((key) => {
        let i = indexOf.get(key);
        if (i === undefined) {
          i = keys.push(key) - 1;
          indexOf.set(key, i);
        }
        return i;
      });
      marks.push([mark.id, mark.timestamp, ...at]);
    }
    return { v: 1, keys, marks };
  }
}

/** The stored marks, each checked; null for a value that is not ours. */
function parseStored(text: string | null): StoredMarks | null {
  if (typeof text !== 'string' || text === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const { keys, marks } = value as { keys?: unknown; marks?: unknown };
  if (!Array.isArray(keys) || !Array.isArray(marks) || !keys.every((k) => typeof k === 'string')) return null;
  const valid = marks.filter(
    (m): m is StoredMarks['marks'][number] =>
      Array.isArray(m) &&
      m.length >= 3 &&
      typeof m[0] === 'string' &&
      m[0] !== '' &&
      m[0].length <= MAX_MARK_ID &&
      typeof m[1] === 'number' &&
      Number.isFinite(m[1]) &&
      m.slice(2).every((i: unknown) => Number.isInteger(i) && (i as number) >= 0 && (i as number) < keys.length),
  );
  return { v: 1, keys, marks: valid.slice(-MAX_DELETION_MARKS) };
}
