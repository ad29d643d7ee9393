/** Lists of messages kept in id order (ids compared as text, code-point order). */

interface HasId {
  readonly id: string;
}

/** Index of the first element whose id is not below `id`. */
export function lowerBound(list: readonly HasId[], id: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid]!.id < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function insertSorted<T extends HasId>(list: T[], item: T): void {
  const last = list[list.length - 1];
  if (last === undefined || last.id < item.id) list.push(item);
  else list.splice(lowerBound(list, item.id), 0, item);
}

export function removeSorted(list: HasId[], id: string): boolean {
  const at = lowerBound(list, id);
  if (list[at]?.id !== id) return false;
  list.splice(at, 1);
  return true;
}

/** Puts `item` in the place of the element with its id, when there is one. */
export function replaceSorted<T extends HasId>(list: T[], item: T): void {
  const at = lowerBound(list, item.id);
  if (list[at]?.id === item.id) list[at] = item;
}

/**
 * `list` and `added` (both in id order, no id in both) as one list in id
 * order; `list` itself when `added` is empty. Appending or prepending a whole
 * page costs one copy, not a search and a shift per message.
 */
export function mergeSorted<T extends HasId>(list: T[], added: readonly T[]): T[] {
  if (added.length === 0) return list;
  if (list.length === 0 || list[list.length - 1]!.id < added[0]!.id) {
    for (const item of added) list.push(item);
    return list;
  }
  if (added[added.length - 1]!.id < list[0]!.id) return added.concat(list);
  const merged: T[] = new Array<T>(list.length + added.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < list.length && j < added.length) merged[k++] = list[i]!.id < added[j]!.id ? list[i++]! : added[j++]!;
  while (i < list.length) merged[k++] = list[i++]!;
  while (j < added.length) merged[k++] = added[j++]!;
  return merged;
}
