import { useLayoutEffect, useRef } from 'react';

/**
 * "message deleted" where a message stood: for good (a deletion made here or
 * by the peer), or with "Undo" while an own deletion can still be taken back.
 */
export function DeletedRow({ id, pending, onUndo }: { id: string; pending: boolean; onUndo(id: string): void }) {
  const row = useRef<HTMLElement>(null);
  const undo = useRef<HTMLButtonElement>(null);
  const undoFocused = useRef(false);
  // The focus stays on the row: on "Undo" once the delete button that had it is gone, on the
  // row itself once "Undo" goes.
  useLayoutEffect(() => {
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (pending && lost) undo.current?.focus({ preventScroll: true });
    if (!pending && undoFocused.current && lost) row.current?.focus({ preventScroll: true });
  }, [pending]);
  return (
    <article
      ref={row}
      className={pending ? 'message-row deleted-row pending' : 'message-row deleted-row'}
      data-testid="deleted-message"
      data-message-id={id}
      aria-label="Deleted message"
      tabIndex={-1}
    >
      <span className="deleted-note">message deleted</span>
      {pending && (
        <button
          ref={undo}
          type="button"
          className="text-button"
          onFocus={() => (undoFocused.current = true)}
          // A blur with nowhere to go is the button's own removal: the row takes the focus then.
          onBlur={(event) => (undoFocused.current = event.relatedTarget === null)}
          onClick={() => onUndo(id)}
        >
          Undo
        </button>
      )}
    </article>
  );
}
