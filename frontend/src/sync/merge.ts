/**
 * Merging one `cr-sync-response` batch from another device of ours: the
 * changes are checked one by one, merged in one native call, and what they
 * touched is shown again (new messages, edits, statuses, deletions). A
 * delivery status the merge lowered (last writer wins on the column) is
 * marked again with the higher one, which travels on as a change of ours.
 */
import { errorText } from '../services/commands';
import type { ChatMessageRow, CrChange, NativeInvoke } from '../services/nativeCommands';
import { peerTag, type CategoryLogger } from '../services/logger';
import type { MergeOutcome } from '../messaging/messageStore/merges';
import { checkChanges, type CheckedBatch } from './changeChecks';

/** What the merge needs of the message store. */
export interface MergeTarget {
  isDeleted(id: string): boolean;
  /** The status level held in memory for a message (0 when none or not held). */
  statusLevel(id: string): number;
  takeMerged(ids: readonly string[], rows: readonly ChatMessageRow[], tell?: boolean): MergeOutcome;
  tellMerged(): void;
}

export interface MergeDeps {
  call: NativeInvoke;
  store: MergeTarget;
  log: CategoryLogger;
}

export interface MergeResult {
  checked: CheckedBatch;
  /** False when the import or the read-back failed: the watermark stays. */
  merged: boolean;
  outcome: MergeOutcome;
  /** Messages whose status was marked again. */
  remarked: number;
}

const NOTHING: MergeOutcome = { added: 0, updated: 0, deleted: 0 };

function rowsOf(value: unknown): ChatMessageRow[] {
  return Array.isArray(value) ? (value as ChatMessageRow[]) : [];
}

/** The highest delivery status there is: nothing can lower a change to it. */
const STATUS_READ = 3;

/** The ids whose `delivered` column the batch sets below the highest status: a merge may lower theirs. */
function statusIds(changes: readonly CrChange[], idOf: Map<CrChange, string>): string[] {
  const ids = new Set<string>();
  for (const change of changes) {
    if (change.cid === 'delivered' && Number(change.val ?? 0) < STATUS_READ) ids.add(idOf.get(change)!);
  }
  return [...ids];
}

/** `tell`: whether the screens are told of this batch now (see `MessageStore.takeMerged`). */
export async function mergeBatch(deps: MergeDeps, peerId: string, raw: readonly unknown[], tell = true): Promise<MergeResult> {
  const { call, store, log } = deps;
  const checked = checkChanges(raw, { isDeleted: (id) => store.isDeleted(id) });
  for (const reason of checked.dropped) log.warn(`${reason} from ${peerTag(peerId)}`);
  const result: MergeResult = { checked, merged: true, outcome: NOTHING, remarked: 0 };
  if (checked.changes.length === 0) return result;
  const idOf = new Map<CrChange, string>();
  checked.changes.forEach((change) => idOf.set(change, change.pk.slice(1, -1).replace(/''/g, "'")));
  try {
    // The statuses before, as the store holds them: a merge may lower one (see below). Messages
    // not held in memory (past the store's bound) are not read for this: it would cost a native
    // call on every batch of a catch-up for rows a new device does not have.
    const before = new Map<string, number>();
    for (const id of statusIds(checked.changes, idOf)) {
      const level = store.statusLevel(id);
      if (level > 0) before.set(id, level);
    }
    // The read-back goes out with the merge, not after its answer: the core answers calls in
    // the order they were sent, so it reads what the merge wrote, and a catch-up waits for one
    // answer less per batch. When the merge fails, what was read is not used.
    const merging = call('db_apply_changes', { changes: checked.changes });
    const reading = call('db_get_messages_by_ids', { ids: checked.messageIds });
    reading.catch(() => undefined);
    await merging;
    const rows = rowsOf(await reading);
    result.outcome = store.takeMerged(checked.messageIds, rows, tell);
    result.remarked = await remarkLowered(call, rows, before);
  } catch (reason) {
    log.warn('failed to apply changes:', errorText(reason));
    result.merged = false;
  }
  return result;
}

/** Marks again every status the merge lowered; returns how many. */
async function remarkLowered(call: NativeInvoke, rows: readonly ChatMessageRow[], before: ReadonlyMap<string, number>): Promise<number> {
  const byStatus = new Map<number, string[]>();
  for (const row of rows) {
    const was = before.get(row.id);
    if (was === undefined || was <= (row.deliveryStatus ?? 0)) continue;
    byStatus.set(was, [...(byStatus.get(was) ?? []), row.id]);
  }
  let remarked = 0;
  for (const [status, ids] of byStatus) {
    await call('db_mark_delivered_batch', { ids, status });
    remarked += ids.length;
  }
  return remarked;
}
