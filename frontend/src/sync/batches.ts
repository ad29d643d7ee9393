/**
 * How an export is cut into responses: in order, each at most 10 000
 * changes and at most the budget in UTF-8 (the smaller of 192 KiB and the
 * link's largest message). Pure.
 */
import { utf8Length } from '../net/peer/rtc';
import type { CrChange } from '../services/nativeCommands';
import { MAX_CHANGES_PER_RESPONSE } from './changeChecks';

/** The most UTF-8 bytes of one response, whatever the link takes. */
export const MAX_RESPONSE_BYTES = 192 * 1024;
/** Room kept in each response for everything but the changes (type, version, cursor). */
export const RESPONSE_OVERHEAD_BYTES = 256;

export function responseBudget(linkLimit: number | undefined): number {
  return linkLimit !== undefined && linkLimit > 0 ? Math.min(MAX_RESPONSE_BYTES, linkLimit) : MAX_RESPONSE_BYTES;
}

/** UTF-8 bytes of one change as an element of the response's list. */
export function changeBytes(change: CrChange): number {
  const text = JSON.stringify(change);
  return utf8Length(text);
}

/**
 * Where the batch that starts at `start` ends (exclusive). It holds at
 * least the first change when that fits alone; when even that does not fit,
 * `start` itself is returned and the caller skips the change.
 */
export function batchEnd(changes: readonly CrChange[], start: number, budget: number, maxChanges = MAX_CHANGES_PER_RESPONSE): number {
  let bytes = RESPONSE_OVERHEAD_BYTES;
  let end = start;
  while (end < changes.length && end - start < maxChanges) {
    const cost = changeBytes(changes[end]!) + 1;
    if (bytes + cost > budget) break;
    bytes += cost;
    end += 1;
  }
  return end;
}

/**
 * The highest version of ours a batch completes: every change at or below
 * it has been sent. `last` is the batch's last change, `following` the next
 * change of the export (none at its end), `floor` what the requester already
 * had in full before this answer.
 */
export function completedVersion(last: CrChange, following: CrChange | undefined, floor: number): number {
  const complete = following === undefined || following.dbVersion > last.dbVersion ? last.dbVersion : last.dbVersion - 1;
  return Math.max(floor, complete);
}
