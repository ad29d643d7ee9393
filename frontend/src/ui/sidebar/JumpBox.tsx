import { useEffect, useRef, type KeyboardEvent } from 'react';

export interface JumpBoxProps {
  /** Each new value puts the focus in the box again, with its text selected. */
  focusSeq: number;
  query: string;
  /** How many rows the query finds (told to assistive technology). */
  matches: number;
  onQuery(text: string): void;
  /** Enter: open the first match. */
  onChoose(): void;
  /** Escape. */
  onClose(): void;
  /** Arrow down: on to the rows found. */
  onToRows(): void;
}

/** The filter box over the conversation list that Ctrl+K opens: typing filters by name, Enter opens the first match. */
export function JumpBox({ focusSeq, query, matches, onQuery, onChoose, onClose, onToRows }: JumpBoxProps) {
  const input = useRef<HTMLInputElement>(null);
  const none = query.trim() !== '' && matches === 0;
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [focusSeq]);
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      onChoose();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      onToRows();
    }
  };
  return (
    <div className="jump-box" role="search">
      <input
        ref={input}
        type="text"
        className="jump-input"
        value={query}
        placeholder="Jump to a conversation..."
        aria-label="Jump to a conversation"
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {/* Read out as it changes; shown when nothing is found. */}
      <p className={none ? 'sidebar-note' : 'sr-only'} role="status">
        {query.trim() === '' ? '' : none ? 'No conversation found' : `${matches} found`}
      </p>
    </div>
  );
}
