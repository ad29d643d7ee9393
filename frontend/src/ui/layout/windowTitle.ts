import { useEffect } from 'react';

/** A title without the unread count in front of it. */
export function baseTitle(title: string): string {
  return title.replace(/^\(\d+\)\s+/, '');
}

/** "(3) quorvane"; the title alone when nothing is unread. */
export function titleWithUnread(total: number, base: string): string {
  return total > 0 ? `(${total}) ${base}` : base;
}

/** Unread messages over all conversations but the one being read and those not shown (blocked peers). */
export function unreadTotal(counts: ReadonlyMap<string, number>, reading?: string, hidden: ReadonlySet<string> = new Set()): number {
  let total = 0;
  for (const [id, count] of counts) if (id !== reading && !hidden.has(id) && Number.isFinite(count) && count > 0) total += count;
  return total;
}

/** Shows the unread total in the window title while the main screen is shown. */
export function useUnreadTitle(total: number): void {
  useEffect(() => {
    document.title = titleWithUnread(total, baseTitle(document.title));
  }, [total]);
  useEffect(
    () => () => {
      document.title = baseTitle(document.title);
    },
    [],
  );
}
