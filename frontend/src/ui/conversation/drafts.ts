import { MAX_BODY_CHARS } from '../../messaging/envelope';
import { readStored, removeStored, writeStored } from '../../services/storage';
import { DRAFT_KEY_PREFIX, draftKey } from '../../services/storageKeys';

/** A draft never holds more than a message may (the composer's own limit too). */
export const MAX_DRAFT_CHARS = MAX_BODY_CHARS;

/**
 * Unsent drafts by conversation (a peer id or a group id): kept in memory while
 * the app runs, and in local storage so that they outlive a restart. Memory
 * answers first, so a draft survives even where storage refuses to keep it.
 */
const drafts = new Map<string, string>();

export function loadDraft(conversationId: string): string {
  const held = drafts.get(conversationId);
  if (held !== undefined) return held;
  const stored = readStored(draftKey(conversationId)) ?? '';
  return stored.slice(0, MAX_DRAFT_CHARS);
}

/** Keeps `text` as the conversation's draft; an empty one is forgotten. */
export function saveDraft(conversationId: string, text: string): void {
  const kept = text.slice(0, MAX_DRAFT_CHARS);
  drafts.set(conversationId, kept);
  if (kept === '') removeStored(draftKey(conversationId));
  else writeStored(draftKey(conversationId), kept);
}

/** For tests: forgets every draft, in memory and in storage, as a fresh installation has none. */
export function forgetAllDrafts(): void {
  drafts.clear();
  try {
    const keys = Object.keys(window.localStorage).filter((key) => key.startsWith(DRAFT_KEY_PREFIX));
    for (const key of keys) removeStored(key);
  } catch {
    // No storage: nothing kept there.
  }
}
