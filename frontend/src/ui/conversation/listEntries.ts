import type { ChatMessage, DeletedMark } from '../../messaging/messageStore';

/** A row of the list: a message, or the mark of a deleted one. */
export type Entry = ChatMessage | DeletedMark;

export const isMark = (entry: Entry): entry is DeletedMark => 'deleted' in entry;

/**
 * The messages and the marks of deleted ones as one list in id order. A mark
 * whose message is held again is left out; the very message list when there
 * are no marks.
 */
export function mergeMarks(messages: readonly ChatMessage[], marks: readonly DeletedMark[]): readonly Entry[] {
  if (marks.length === 0) return messages;
  const held = new Set(messages.map((m) => m.id));
  const out: Entry[] = [];
  let j = 0;
  for (const m of messages) {
    while (j < marks.length && marks[j]!.id < m.id) {
      if (!held.has(marks[j]!.id)) out.push(marks[j]!);
      j += 1;
    }
    out.push(m);
  }
  for (; j < marks.length; j += 1) if (!held.has(marks[j]!.id)) out.push(marks[j]!);
  return out;
}

/** "N unread messages", said of one message as one. */
export function unreadLabel(count: number): string {
  return count === 1 ? '1 unread message' : `${count} unread messages`;
}
