import { useEffect, useReducer, useRef } from 'react';
import type { ChatMessage } from '../../messaging/messageStore';
import { decryptedBodyKey } from '../../messaging/messageStore';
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
  store: Pick<MessageSource, 'cachedDecryptedBody' | 'cacheDecryptedBody'>,
  failureText = 'failed to decrypt message',
): (message: ChatMessage) => string {
  const opened = useRef(new Map<string, string>());
  const failed = useRef(new Set<string>());
  const inFlight = useRef(new Set<string>());
  const lastKeyVersion = useRef(keyVersion);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    if (lastKeyVersion.current !== keyVersion) {
      lastKeyVersion.current = keyVersion;
      failed.current.clear();
    }
    const pending: ChatMessage[] = [];
    for (let i = messages.length - 1; i >= 0; i -= 1) {
      const m = messages[i]!;
      if (!m.encrypted) continue;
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
        const batch = pending.slice(from, from + BATCH);
        // A body opened after the list changed is still kept: only the batches not started yet stop.
        const work = batch.map(async (m) => {
          const key = decryptedBodyKey(m);
          if (opened.current.has(key) || inFlight.current.has(key)) return;
          const opening = openRef.current(m);
          if (opening === null) return;
          inFlight.current.add(key);
          try {
            const text = await opening;
            opened.current.set(key, text);
            store.cacheDecryptedBody(m, text);
          } catch (reason) {
            failed.current.add(key);
            log.crypto.warn(failureText, errorText(reason));
          } finally {
            inFlight.current.delete(key);
          }
        });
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
  }, [messages, keyVersion, store, failureText]);

  return (message) => {
    if (!message.encrypted) return message.body;
    const key = decryptedBodyKey(message);
    return opened.current.get(key) ?? store.cachedDecryptedBody(message) ?? message.body;
  };
}
