import { useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';

/** Longest the edit field grows with its text before it scrolls. */
const MAX_EDIT_HEIGHT = 200;

/** Enter saves, Shift+Enter breaks the line, Escape cancels: the composer's keys. */
export function EditForm({ initial, onSave, onCancel }: { initial: string; onSave(text: string): void; onCancel(): void }) {
  const [text, setText] = useState(initial);
  const field = useRef<HTMLTextAreaElement>(null);
  const fit = () => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    // The text's own height and the field's borders, the height being set with its borders.
    el.style.height = `${Math.min(el.scrollHeight + el.offsetHeight - el.clientHeight, MAX_EDIT_HEIGHT)}px`;
  };
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    fit();
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  const save = (event?: FormEvent) => {
    event?.preventDefault();
    if (text.trim() !== '') onSave(text.trim());
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onCancel();
    } else if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      save();
    }
  };
  return (
    <form className="edit-form" onSubmit={save}>
      <textarea
        ref={field}
        aria-label="Edit message"
        rows={1}
        value={text}
        maxLength={5000}
        onChange={(e) => {
          setText(e.target.value);
          fit();
        }}
        onKeyDown={onKeyDown}
      />
      <span className="edit-buttons">
        <button type="submit" className="text-button">
          Save
        </button>
        <button type="button" className="text-button" onClick={onCancel}>
          Cancel
        </button>
      </span>
    </form>
  );
}
