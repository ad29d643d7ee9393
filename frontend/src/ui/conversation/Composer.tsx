import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Icon } from '../common/Icon';
import { loadDraft, saveDraft } from './drafts';

export const MAX_MESSAGE_CHARS = 5_000;
export const COUNTER_FROM = 4_500;
export const TYPING_STOP_MS = 2_000;
const MAX_COMPOSER_HEIGHT = 150;
/** Longest the sent draft stays up while the message is being sealed and handed to the link. */
export const CLEAR_WAIT_MS = 100;

export interface ComposerProps {
  placeholder: string;
  /**
   * Called with the trimmed text. When it returns a promise, the draft, the
   * typing state and `onCleared` wait until it settles (at most
   * CLEAR_WAIT_MS): the page then draws nothing between Enter and the
   * moment the message leaves, and clears the draft in the same frame that
   * shows the message.
   */
  onSend(text: string): void | Promise<unknown>;
  /** The draft was cleared after a send (the screen drops its reply target). */
  onCleared?(): void;
  /** Typing indicator; group conversations send none. */
  onTyping?(isTyping: boolean): void;
  sendLabel: string;
  /** Raised to put the focus back in the text area (a reply was chosen). */
  focusSeq?: number;
  /** The conversation (peer or group id) whose draft this is: kept until sent, across restarts. */
  draftId?: string;
  /** Arrow-Up in an empty composer: edit the last own message; true when there was one to edit. */
  onEditLast?(): boolean;
  /** Drawn before the text area (the conversation's attach buttons). */
  leading?: ReactNode;
}

/** Grows the text area with its text, up to MAX_COMPOSER_HEIGHT. */
function fitHeight(el: HTMLTextAreaElement | null): void {
  if (!el) return;
  el.style.height = 'auto';
  el.style.height = `${Math.min(el.scrollHeight, MAX_COMPOSER_HEIGHT)}px`;
}

/** The draft text, kept per conversation when the composer has one. */
function useDraft(draftId: string | undefined): [string, (text: string) => void, () => string] {
  const [shown, setShown] = useState(() => ({ id: draftId, text: draftId === undefined ? '' : loadDraft(draftId) }));
  // The latest text, for a send that settles after more was typed.
  const latest = useRef(shown.text);
  let current = shown;
  if (shown.id !== draftId) {
    // Another conversation in the same composer: show its own draft.
    current = { id: draftId, text: draftId === undefined ? '' : loadDraft(draftId) };
    latest.current = current.text;
    setShown(current);
  }
  const set = (text: string) => {
    latest.current = text;
    setShown({ id: draftId, text });
    if (draftId !== undefined) saveDraft(draftId, text);
  };
  return [current.text, set, () => latest.current];
}

/** The text area with its counter and send button. Enter sends, Shift+Enter breaks the line. */
export function Composer({ placeholder, onSend, onCleared, onTyping, sendLabel, focusSeq = 0, draftId, onEditLast, leading }: ComposerProps) {
  const [draft, setDraft, latestDraft] = useDraft(draftId);
  const area = useRef<HTMLTextAreaElement>(null);
  /** A send is being handed over: Enter does not send the same draft twice. */
  const sending = useRef(false);
  /** The box as it was when Enter was pressed during a handover: it goes once the handover ends. */
  const enteredDuringHandover = useRef<string | null>(null);
  const stopTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const typingRef = useRef(onTyping);
  typingRef.current = onTyping;

  const cancelStop = () => {
    if (stopTimer.current) clearTimeout(stopTimer.current);
    stopTimer.current = null;
  };
  useEffect(() => cancelStop, []);
  // Focused when the conversation opens, and again whenever the screen asks (a reply was chosen).
  useEffect(() => {
    area.current?.focus();
  }, [focusSeq]);

  const resize = () => fitHeight(area.current);
  // A kept draft comes back at its own height.
  useLayoutEffect(() => {
    if (area.current?.value) fitHeight(area.current);
  }, [draftId]);

  const change = (text: string) => {
    setDraft(text);
    resize();
    const typing = typingRef.current;
    if (!typing) return;
    cancelStop();
    if (text.trim() === '') {
      typing(false);
      return;
    }
    typing(true);
    stopTimer.current = setTimeout(() => {
      stopTimer.current = null;
      typingRef.current?.(false);
    }, TYPING_STOP_MS);
  };

  const sendDraft = (sent: string) => {
    const text = sent.trim();
    if (text === '' || text.length > MAX_MESSAGE_CHARS) return;
    if (sending.current) {
      enteredDuringHandover.current = sent;
      return;
    }
    const clear = () => {
      sending.current = false;
      // Anything typed while the message was being handed over stays.
      const now = latestDraft();
      const rest = now.startsWith(sent) ? now.slice(sent.length) : now;
      setDraft(rest);
      cancelStop();
      typingRef.current?.(false);
      if (area.current) area.current.style.height = 'auto';
      onCleared?.();
      // A quick typist's next message, entered before the last one had left (a repeated
      // Enter on the same draft sends nothing twice).
      const entered = enteredDuringHandover.current;
      enteredDuringHandover.current = null;
      if (entered !== null && (entered.startsWith(sent) ? entered.slice(sent.length) : entered).trim() !== '') sendDraft(rest);
    };
    const handing = onSend(text);
    if (!handing) return clear();
    sending.current = true;
    let cleared = false;
    const clearOnce = () => {
      if (cleared) return;
      cleared = true;
      clearTimeout(timer);
      clear();
    };
    const timer = setTimeout(clearOnce, CLEAR_WAIT_MS);
    handing.then(clearOnce, clearOnce);
  };
  const send = () => sendDraft(draft);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    } else if (event.key === 'ArrowUp' && draft === '' && !event.shiftKey && !event.altKey && !event.ctrlKey && !event.metaKey) {
      if (onEditLast?.()) event.preventDefault();
    }
  };

  const length = draft.length;
  return (
    <div className="composer">
      {leading}
      <textarea
        ref={area}
        rows={1}
        value={draft}
        placeholder={placeholder}
        aria-label={placeholder}
        maxLength={MAX_MESSAGE_CHARS}
        onChange={(e) => change(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {length > COUNTER_FROM && (
        <span className={length >= MAX_MESSAGE_CHARS ? 'char-counter over' : 'char-counter'} data-testid="char-counter">
          {`${length}/${MAX_MESSAGE_CHARS}`}
        </span>
      )}
      <button type="button" className="send-button" aria-label={sendLabel} title={sendLabel} onClick={send} disabled={draft.trim() === ''}>
        <Icon name="send" />
      </button>
    </div>
  );
}
