import { useEffect, useMemo, useReducer, useRef } from 'react';
import type { ChatMessage } from '../../messaging/messageStore';
import { ARRIVAL_HOLD_MS, decryptedBodyKey } from '../../messaging/messageStore';
import { errorText } from '../../services/commands';
import { log } from '../../services/logger';
import type { MessageSource } from '../chat/chatApi';

/** Opens one sealed message; null when it cannot be opened now (no key). */
export type BodyOpener = (message: ChatMessage) => Promise<string> | null;

const BATCH = 25;
/** Longest wait for an idle slice: a page that never goes idle (a busy or unfocused renderer) still opens its bodies. */
const IDLE_WAIT_MS = 200;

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

/** How many of the newest messages an arrival looks at: one message, or a few that came together. */
const ARRIVAL_SCAN = 3;

export interface OpenedBodies {
  /** The text to show for a message. */
  bodyOf(message: ChatMessage): string;
  /**
   * The messages to draw: the conversation without the sealed messages that
   * just arrived at its end and are being opened (at most ARRIVAL_HOLD_MS),
   * so that a new message is drawn once, with its text, and never shows its
   * sealed form first. The very array given while nothing is held back.
   */
  shown: readonly ChatMessage[];
}

export interface OpenedBodiesOptions {
  /** The warning logged when a body does not open. */
  failureText?: string;
  /**
   * The conversation as the store holds it now. With it, a sealed message
   * that arrives starts opening in the store's own change notice, before
   * the screen draws it: its text shows one native round trip after it
   * arrived instead of after a render and a frame.
   */
  current?: () => readonly ChatMessage[];
}

/**
 * The shown text of each message of a conversation. Sealed bodies come from
 * the store's cache of opened bodies, or are opened newest first (the
 * newest batch at once, older ones a batch per idle slice), cached and
 * shown; until then, or when opening fails, the stored body is shown. A body is opened once per (id,
 * edit) while the view lives; failures are tried again only when the key
 * version moves.
 */
export function useOpenedBodies(
  messages: readonly ChatMessage[],
  open: BodyOpener,
  keyVersion: number,
  store: Pick<MessageSource, 'cachedDecryptedBody' | 'cacheDecryptedBody' | 'subscribe'> & Partial<Pick<MessageSource, 'isOpening'>>,
  options: OpenedBodiesOptions = {},
): OpenedBodies {
  const failureText = options.failureText ?? 'failed to decrypt message';
  const opened = useRef(new Map<string, string>());
  const failed = useRef(new Set<string>());
  const inFlight = useRef(new Set<string>());
  const lastKeyVersion = useRef(keyVersion);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  /** Sealed arrivals being opened before they are drawn, with the timer that shows them anyway. */
  const arriving = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const openRef = useRef(open);
  openRef.current = open;
  const currentRef = useRef(options.current);
  currentRef.current = options.current;

  /** Starts opening one body; null when it is known, being opened, failed before, or cannot be opened now. */
  const startOpening = useRef((m: ChatMessage): Promise<void> | null => {
    const key = decryptedBodyKey(m);
    if (opened.current.has(key) || inFlight.current.has(key) || failed.current.has(key)) return null;
    const opening = openRef.current(m);
    if (opening === null) return null;
    inFlight.current.add(key);
    return opening.then(
      (text) => {
        opened.current.set(key, text);
        store.cacheDecryptedBody(m, text);
        inFlight.current.delete(key);
      },
      (reason: unknown) => {
        failed.current.add(key);
        inFlight.current.delete(key);
        log.crypto.warn(failureText, errorText(reason));
      },
    );
  }).current;

  // Arrivals: the newest sealed bodies start opening as the store changes, ahead of the render.
  useEffect(() => {
    if (!options.current) return;
    // Only the first change of a synchronous run looks: a burst (a history answer adds
    // thousands in one loop) would otherwise copy the conversation once per message. The
    // burst's newest messages open in the render's own pass, at once.
    let lookedThisRun = false;
    return store.subscribe(() => {
      if (lookedThisRun) return;
      lookedThisRun = true;
      queueMicrotask(() => (lookedThisRun = false));
      const list = currentRef.current?.() ?? [];
      for (let i = list.length - 1; i >= Math.max(0, list.length - ARRIVAL_SCAN); i -= 1) {
        const m = list[i]!;
        if (!m.encrypted || store.cachedDecryptedBody(m) !== undefined || store.isOpening?.(m.id)) continue;
        const opening = startOpening(m);
        if (!opening) continue;
        const held = arriving.current;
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
    // The getter is read through its ref: a new function each render does not resubscribe.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, options.current === undefined]);
  useEffect(() => {
    const held = arriving.current;
    return () => {
      for (const timer of held.values()) clearTimeout(timer);
      held.clear();
    };
  }, []);

  // The arrivals being opened at the end of the list, looked at on every render: the store
  // announces its own with a change notice that may leave the list itself as it was.
  const held = arriving.current;
  const opening = (m: ChatMessage) => held.has(m.id) || store.isOpening?.(m.id) === true;
  let end = messages.length;
  while (end > 0 && opening(messages[end - 1]!)) end -= 1;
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
      if (!m.encrypted || store.isOpening?.(m.id)) continue;
      const key = decryptedBodyKey(m);
      if (opened.current.has(key) || failed.current.has(key) || inFlight.current.has(key)) continue;
      const cached = store.cachedDecryptedBody(m);
      if (cached !== undefined) {
        opened.current.set(key, cached);
        continue;
      }
      pending.push(m);
    }
    if (pending.length === 0) return;
    let cancelled = false;
    let cancelIdle = () => {};
    const step = (from: number) => {
      const run = () => {
        // A body opened after the list changed is still kept: only the batches not started yet stop.
        const work = pending.slice(from, from + BATCH).map((m) => startOpening(m));
        // eslint-disable-next-line @typescript-eslint/await-thenable -- nulls stand for bodies with nothing to open
        void Promise.all(work).then(() => {
          redraw();
          if (cancelled) return;
          if (from + BATCH < pending.length) step(from + BATCH);
        });
      };
      // The newest batch (a message that just arrived, the rows at the bottom) opens at once; older ones in idle time.
      if (from === 0) run();
      else cancelIdle = whenIdle(run);
    };
    step(0);
    return () => {
      cancelled = true;
      cancelIdle();
    };
  }, [messages, keyVersion, store, startOpening]);

  const bodyOf = (message: ChatMessage): string => {
    if (!message.encrypted) return message.body;
    const key = decryptedBodyKey(message);
    return opened.current.get(key) ?? store.cachedDecryptedBody(message) ?? message.body;
  };
  return { bodyOf, shown };
}
