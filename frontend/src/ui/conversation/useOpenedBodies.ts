import { useEffect, useMemo, useReducer, useRef } from 'react';
import type { ChatMessage, ConversationSnapshot } from '../../messaging/messageStore';
import { ARRIVAL_HOLD_MS, decryptedBodyKey } from '../../messaging/messageStore';
import type { ReadableStore } from '../../services/eventStore';
import type { MessageSource } from '../chat/chatApi';

/** The newest sealed bodies, opened at once (the rows in view); the older ones follow in an idle slice. */
export const FIRST_OPENED = 50;
/** Longest wait for an idle slice: a page that never goes idle (a busy or unfocused renderer) still opens its bodies. */
const IDLE_WAIT_MS = 200;
/** How many of the newest messages an arrival looks at: one message, or a few that came together. */
const ARRIVAL_SCAN = 3;

/** Shown for a sealed body whose text is on its way: its sealed form is never shown as text. */
export const OPENING_TEXT = 'Opening encrypted message…';
/** Shown for a sealed body that could not be opened (no key, or the core could not open it). */
export const UNOPENED_TEXT = 'Encrypted message — it could not be opened';

function whenIdle(run: () => void): () => void {
  const w = globalThis as {
    requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
    cancelIdleCallback?: (handle: number) => void;
  };
  if (typeof w.requestIdleCallback === 'function' && typeof w.cancelIdleCallback === 'function') {
    const handle = w.requestIdleCallback(run, { timeout: IDLE_WAIT_MS });
    return () => w.cancelIdleCallback!(handle);
  }
  const handle = setTimeout(run, 0);
  return () => clearTimeout(handle);
}

export interface OpenedBodies {
  /** The text to show for a message: for a sealed body not open, a note in its place. */
  bodyOf(message: ChatMessage): string;
  /** A sealed message whose text is not open: `bodyOf` gives a note, not its text. */
  unopened(message: ChatMessage): boolean;
  /**
   * The messages to draw: the conversation without the sealed messages that
   * just arrived at its end and are being opened (at most ARRIVAL_HOLD_MS),
   * so that a new message is drawn once, with its text, and never shows its
   * sealed form first. The very array given while nothing is held back.
   */
  shown: readonly ChatMessage[];
}

/** What the hook reads of the message store: its opener of sealed bodies and its own arrivals. */
export type BodySource = Pick<MessageSource, 'bodies' | 'isOpening'>;

/**
 * The shown text of each message of a conversation. Sealed bodies come from
 * the message store's opener (`bodies`), which keeps their texts and opens
 * the ones asked for in one task together: the newest FIRST_OPENED at once,
 * the rest of the conversation in the next idle slice. Until a body is open,
 * or when it does not open, a note stands in for it (never the sealed form:
 * hexadecimal is no text to show). The texts stay with
 * the view while it lives (the opener keeps only the newest 5 000); bodies
 * that did not open are tried again when the key version moves.
 */
export function useOpenedBodies(
  conversation: ReadableStore<ConversationSnapshot>,
  messages: readonly ChatMessage[],
  source: BodySource,
  keyVersion: number,
): OpenedBodies {
  const { bodies } = source;
  const opened = useRef(new Map<string, string>());
  const failed = useRef(new Set<string>());
  const lastKeyVersion = useRef(keyVersion);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  /** Sealed arrivals being opened before they are drawn, with the timer that shows them anyway. */
  const arriving = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  /** Starts opening one body; null when it is known, failed before, or cannot be opened now. */
  const start = (m: ChatMessage): Promise<void> | null => {
    const key = decryptedBodyKey(m);
    if (opened.current.has(key) || failed.current.has(key)) return null;
    const opening = bodies.open(m);
    if (opening === null) {
      // No key for it now; tried again when the keys change.
      failed.current.add(key);
      return null;
    }
    return opening.then(
      (text) => void opened.current.set(key, text),
      // The opener logged it; the note stays until the keys change.
      () => void failed.current.add(key),
    );
  };
  const startRef = useRef(start);
  startRef.current = start;

  // Arrivals: the newest sealed bodies start opening as the conversation changes, ahead of the render.
  useEffect(() => {
    // Only the first change of a synchronous run looks: a burst (a history answer adds
    // thousands in one loop) would otherwise look once per message. The burst's newest
    // messages open in the render's own pass, at once.
    let lookedThisRun = false;
    const held = arriving.current;
    const unsubscribe = conversation.subscribe(() => {
      if (lookedThisRun) return;
      lookedThisRun = true;
      queueMicrotask(() => (lookedThisRun = false));
      const list = conversation.getSnapshot().messages;
      for (let i = list.length - 1; i >= Math.max(0, list.length - ARRIVAL_SCAN); i -= 1) {
        const m = list[i]!;
        if (!m.encrypted || held.has(m.id) || bodies.cached(m) !== undefined || source.isOpening(m.id)) continue;
        const opening = startRef.current(m);
        if (!opening) continue;
        held.set(
          m.id,
          setTimeout(() => {
            held.delete(m.id);
            redraw();
          }, ARRIVAL_HOLD_MS),
        );
        void opening.then(() => {
          clearTimeout(held.get(m.id));
          held.delete(m.id);
          redraw();
        });
      }
    });
    return () => {
      unsubscribe();
      for (const timer of held.values()) clearTimeout(timer);
      held.clear();
    };
  }, [conversation, bodies, source]);

  // The arrivals being opened at the end of the list, looked at on every render: the store
  // announces its own with a change notice that may leave the list itself as it was.
  const held = arriving.current;
  const holding = (m: ChatMessage) => held.has(m.id) || source.isOpening(m.id);
  let end = messages.length;
  while (end > 0 && holding(messages[end - 1]!)) end -= 1;
  const shown = useMemo(() => (end === messages.length ? messages : messages.slice(0, end)), [messages, end]);

  useEffect(() => {
    if (lastKeyVersion.current !== keyVersion) {
      lastKeyVersion.current = keyVersion;
      failed.current.clear();
    }
    const pending: ChatMessage[] = [];
    for (let i = messages.length - 1; i >= 0; i -= 1) {
      const m = messages[i]!;
      // The store opens its own arrivals and tells when their text is there.
      if (!m.encrypted || source.isOpening(m.id)) continue;
      const key = decryptedBodyKey(m);
      if (opened.current.has(key) || failed.current.has(key)) continue;
      const kept = bodies.cached(m);
      if (kept !== undefined) opened.current.set(key, kept);
      else pending.push(m);
    }
    if (pending.length === 0) return;
    const openAll = (list: readonly ChatMessage[]): Promise<void> => {
      const work = list.map((m) => startRef.current(m)).filter((p) => p !== null);
      // One redraw for the texts of a whole call, after its answer (a body opened after the
      // list changed is still kept: it is drawn once the list shows its message again).
      return work.length > 0 ? Promise.all(work).then(redraw) : Promise.resolve();
    };
    const newest = openAll(pending.slice(0, FIRST_OPENED));
    if (pending.length <= FIRST_OPENED) return;
    // The rest waits until the newest texts are in, then for an idle slice: asking for
    // thousands at once must not hold up the frame that draws the rows in view.
    let cancelled = false;
    let cancelIdle = () => {};
    void newest.then(() => {
      if (!cancelled) cancelIdle = whenIdle(() => void openAll(pending.slice(FIRST_OPENED)));
    });
    return () => {
      cancelled = true;
      cancelIdle();
    };
  }, [messages, keyVersion, bodies, source]);

  const textOf = (message: ChatMessage): string | undefined =>
    message.encrypted ? (opened.current.get(decryptedBodyKey(message)) ?? bodies.cached(message)) : message.body;
  const bodyOf = (message: ChatMessage): string => {
    const text = textOf(message);
    if (text !== undefined) return text;
    return failed.current.has(decryptedBodyKey(message)) ? UNOPENED_TEXT : OPENING_TEXT;
  };
  const unopened = (message: ChatMessage): boolean => textOf(message) === undefined;
  return { bodyOf, unopened, shown };
}
