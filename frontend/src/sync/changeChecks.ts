/**
 * The checks of one replicated change from another device of ours, before
 * it reaches the native import. Every field is the other side's word: a
 * change that fails is dropped on its own, with a line saying why, and the
 * others go on. Pure; no state.
 */
import type { CrChange } from '../services/nativeCommands';

/** The one replicated table. */
export const REPLICATED_TABLE = 'messages';
/** The longest value we take: the text of the largest sealed body a message may carry. */
export const MAX_VAL_CHARS = 30_056;
/** Responses with more changes are refused whole. */
export const MAX_CHANGES_PER_RESPONSE = 10_000;
/** Message ids are ULIDs; a key this long is not one of ours. */
export const MAX_PK_CHARS = 256;
/** The largest clock value the native import takes. */
const MAX_CLOCK = 2 ** 53;
/** The extension's column name for a change of the row as a whole (its creation or deletion). */
export const ROW_MARKER_CID = '-1';

/** The columns of the message table a change may name. */
export const MESSAGE_COLUMNS: ReadonlySet<string> = new Set([
  'sender_peer_id',
  'sender_name',
  'recipient_peer_id',
  'body',
  'timestamp',
  'encrypted',
  'message_type',
  'reply_to',
  'edited',
  'edited_at',
  'delivered',
  'expires_at',
]);

const SITE_ID = /^[0-9a-fA-F]{32}$/;
/** A quoted SQL text literal: quotes inside are doubled. */
const TEXT_LITERAL = /^'(?:[^']|'')*'$/;

export type ChangeCheck =
  | { ok: true; change: CrChange; messageId: string }
  /**
   * `holdsWatermark`: the change may be valid for a later version of ours
   * (it is only too long for us today), so the watermark must not pass it.
   * Changes that can never be valid let the watermark pass.
   */
  | { ok: false; reason: string; holdsWatermark: boolean; dbVersion: number | null };

function clock(value: unknown, least: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= least && value <= MAX_CLOCK;
}

/** The message id a text literal names (quotes undone). */
export function literalText(pk: string): string {
  return pk.slice(1, -1).replace(/''/g, "'");
}

export interface ChangeCheckOptions {
  /** Whether the local user deleted the message: a change that brings it back is refused. */
  isDeleted?(messageId: string): boolean;
}

function drop(reason: string, raw: Record<string, unknown>, holdsWatermark = false): ChangeCheck {
  const version = raw.dbVersion;
  return { ok: false, reason, holdsWatermark, dbVersion: clock(version, 0) ? version : null };
}

/** Checks one change as received; on success the change holds only the keys the import reads. */
export function checkChange(raw: unknown, options: ChangeCheckOptions = {}): ChangeCheck {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) {
    return { ok: false, reason: 'rejected change that is not an object', holdsWatermark: false, dbVersion: null };
  }
  const c = raw as Record<string, unknown>;
  const { table, pk, cid, colVersion, dbVersion, siteId, cl, seq } = c;
  const val = c.val === undefined ? null : c.val;
  if (typeof table !== 'string') return drop('rejected change without a table name', c);
  if (table !== REPLICATED_TABLE) return drop(`rejected change for disallowed table ${JSON.stringify(table.slice(0, 64))}`, c);
  if (typeof pk !== 'string' || pk.length > MAX_PK_CHARS || !TEXT_LITERAL.test(pk)) {
    return drop('rejected change whose primary key is not a text literal', c);
  }
  if (typeof cid !== 'string' || (cid !== ROW_MARKER_CID && !MESSAGE_COLUMNS.has(cid))) {
    return drop('rejected change for an unknown column', c);
  }
  if (val !== null && typeof val !== 'string') return drop('rejected change whose val is neither text nor null', c);
  if (!clock(dbVersion, 0)) return drop('rejected change with an invalid dbVersion', c);
  if (!clock(colVersion, 1)) return drop('rejected change with an invalid colVersion', c);
  if (!clock(cl, 1)) return drop('rejected change with an invalid cl', c);
  if (!clock(seq, 0)) return drop('rejected change with an invalid seq', c);
  if (typeof siteId !== 'string' || !SITE_ID.test(siteId)) return drop('rejected change whose siteId is not 16 bytes of hex', c);
  if (val !== null && val.length > MAX_VAL_CHARS) return drop('rejected change with oversized val field', c, true);
  const messageId = literalText(pk);
  // An odd causal length is a live row: a message deleted here stays deleted.
  if (cl % 2 === 1 && options.isDeleted?.(messageId)) return drop('rejected change reviving a deleted message', c);
  return {
    ok: true,
    messageId,
    change: { table, pk, cid, val, colVersion, dbVersion, siteId: siteId.toUpperCase(), cl, seq },
  };
}

export interface CheckedBatch {
  changes: CrChange[];
  /** The message ids the kept changes touch, each once. */
  messageIds: string[];
  /** How many rows the kept changes create (a live row marker each): the messages a catch-up brings. */
  created: number;
  /** Why each dropped change was dropped, in order. */
  dropped: string[];
  /** The highest version among all changes received (kept or not), 0 when none had one. */
  highestVersion: number;
  /** The lowest version of a change the watermark must not pass, or null. */
  heldAt: number | null;
}

/** Checks a response's changes one by one. */
export function checkChanges(raw: readonly unknown[], options: ChangeCheckOptions = {}): CheckedBatch {
  const out: CheckedBatch = { changes: [], messageIds: [], created: 0, dropped: [], highestVersion: 0, heldAt: null };
  const ids = new Set<string>();
  for (const item of raw) {
    const checked = checkChange(item, options);
    if (checked.ok) {
      out.changes.push(checked.change);
      if (!ids.has(checked.messageId)) {
        ids.add(checked.messageId);
        out.messageIds.push(checked.messageId);
      }
      out.highestVersion = Math.max(out.highestVersion, checked.change.dbVersion);
      if (checked.change.cid === ROW_MARKER_CID && checked.change.cl % 2 === 1) out.created += 1;
      continue;
    }
    out.dropped.push(checked.reason);
    if (checked.dbVersion !== null) out.highestVersion = Math.max(out.highestVersion, checked.dbVersion);
    if (checked.holdsWatermark && checked.dbVersion !== null) {
      out.heldAt = out.heldAt === null ? checked.dbVersion : Math.min(out.heldAt, checked.dbVersion);
    }
  }
  return out;
}
