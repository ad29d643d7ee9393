import { integerOr, toMessage } from './records';
import type { Removals } from './removals';
import type { StoreParts } from './storeParts';
import type { ChatMessage, ChatMessageRow } from './types';

/** What taking in the rows of a merge did. */
export interface MergeOutcome {
  /** Messages not held before, now held. */
  added: number;
  /** Held messages whose stored row changed (edits, statuses, any column). */
  updated: number;
  /** Held messages whose row the merge removed, deleted here as the user would. */
  deleted: number;
}

function sameMessage(a: ChatMessage, b: ChatMessage): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]) as Set<keyof ChatMessage>;
  for (const key of keys) if (a[key] !== b[key]) return false;
  return true;
}

/**
 * Replicated changes from another device of ours were merged into the
 * native store: the messages they touched are shown as the store now holds
 * them. Nothing here writes the rows back (they are already stored; a write
 * would be a new change that travels back), except a deletion: it goes
 * through the store's own delete, so the tombstone, the search row and the
 * reactions go here too and the conversation shows the deleted mark.
 */
export class Merges {
  constructor(
    private readonly parts: StoreParts,
    private readonly removals: Removals,
    private readonly holdRows: (messages: readonly ChatMessage[], statuses: readonly number[]) => void,
  ) {}

  /** Changes taken in without telling the screens yet (see `take`). */
  private untold = false;
  /** Messages new to memory, held at the next telling (by id: a later batch's row replaces an earlier one's). */
  private readonly fresh = new Map<string, { message: ChatMessage; status: number }>();

  /**
   * `ids`: every message the merge touched; `rows`: those of them still
   * stored. With `tell` false the screens are told with a later call (a
   * catch-up tells them a few times a second, not once per batch: each time,
   * an open conversation of tens of thousands of messages is listed again);
   * messages new to memory are held then too, all at once, so that a full
   * store lets go of its oldest once per telling and not once per batch.
   */
  take(ids: readonly string[], rows: readonly ChatMessageRow[], tell = true): MergeOutcome {
    const { index, statuses, deleted } = this.parts;
    const stored = new Map<string, ChatMessageRow>();
    for (const row of rows) if (row && typeof row.id === 'string') stored.set(row.id, row);
    const outcome: MergeOutcome = { added: 0, updated: 0, deleted: 0 };
    for (const id of ids) {
      const row = stored.get(id);
      const held = index.get(id);
      if (!row) {
        this.fresh.delete(id);
        if (held && this.removals.deleteOne(id)) outcome.deleted += 1;
        continue;
      }
      const status = integerOr(row.deliveryStatus, 0);
      if (!held) {
        if (deleted.has(id)) continue;
        if (!this.fresh.has(id)) outcome.added += 1;
        this.fresh.set(id, { message: toMessage(row), status });
        continue;
      }
      // Statuses only rise here; one the merge lowered is marked again by the caller.
      const before = statuses.level(id);
      statuses.takeStored(id, status);
      const merged = toMessage(row);
      const changed = !sameMessage(held, merged);
      if (changed) index.replace(merged);
      if (changed || statuses.level(id) !== before) outcome.updated += 1;
    }
    if (outcome.added > 0 || outcome.updated > 0) this.untold = true;
    if (tell) this.tell();
    return outcome;
  }

  /** Holds the messages new to memory and tells the screens of what was taken in untold. */
  tell(): void {
    if (this.fresh.size > 0) {
      // Held or deleted by another path since (a live arrival, the user): left as they are.
      const taken = [...this.fresh.values()]
        .filter((t) => !this.parts.index.has(t.message.id) && !this.parts.deleted.has(t.message.id))
        .sort((a, b) => (a.message.id < b.message.id ? -1 : a.message.id > b.message.id ? 1 : 0));
      this.fresh.clear();
      this.holdRows(
        taken.map((t) => t.message),
        taken.map((t) => t.status),
      );
    }
    if (!this.untold) return;
    this.untold = false;
    this.parts.changed('messages');
  }
}
