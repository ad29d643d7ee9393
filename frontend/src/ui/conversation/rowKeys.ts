import type { KeyboardEvent } from 'react';

/** The key that opens a row's actions: the context-menu key, or Shift+F10. */
export function isMenuKey(event: KeyboardEvent): boolean {
  return event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10');
}

/** The rows the arrow keys walk: messages, marks and bad records, in the order drawn. */
const ROW_SELECTOR = '.list-item > .message-row';

/** Moves the focus one row up or down among the rows drawn (the window moves with it). */
export function walkRows(list: HTMLElement, event: KeyboardEvent<HTMLElement>): void {
  const step = event.key === 'ArrowUp' ? -1 : event.key === 'ArrowDown' ? 1 : 0;
  if (step === 0 || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  // Only from the list or a row itself: the keys keep their meaning inside a field or a button.
  const target = event.target as HTMLElement;
  const rows = [...list.querySelectorAll<HTMLElement>(ROW_SELECTOR)];
  if (rows.length === 0) return;
  const at = target === list ? -1 : rows.indexOf(target);
  if (target !== list && at < 0) return;
  event.preventDefault();
  // From the list itself the walk starts at the newest row.
  const next = at < 0 ? rows.length - 1 : Math.min(rows.length - 1, Math.max(0, at + step));
  rows[next]!.focus();
  if (typeof rows[next]!.scrollIntoView === 'function') rows[next]!.scrollIntoView({ block: 'nearest' });
}
