/** What a conversation row says of its newest message: a one-line preview and a short time. */
import { FILE_OFFER, type ChatMessage } from '../../messaging/messageStore';
import { daysBetween, isValidTime, timeLabel } from '../conversation/dates';

/** Shown for a sealed message whose text is not opened (yet, or at all). */
export const SEALED_PREVIEW = 'encrypted message';
/** The preview is cut here before drawing; the row's own width cuts it further, with an ellipsis. */
export const PREVIEW_CHARS = 160;

/** The name of the file a file offer's body announces, if it names one. */
function offeredFileName(body: string): string | null {
  try {
    const offer: unknown = JSON.parse(body);
    const name = typeof offer === 'object' && offer !== null ? (offer as { fileName?: unknown }).fileName : undefined;
    return typeof name === 'string' && name.trim() !== '' ? name : null;
  } catch {
    return null;
  }
}

/** One line of plain text: blanks and line breaks as single spaces, cut to PREVIEW_CHARS. */
function oneLine(text: string): string {
  const line = text.replace(/\s+/g, ' ').trim();
  return line.length > PREVIEW_CHARS ? line.slice(0, PREVIEW_CHARS) : line;
}

export interface PreviewContext {
  localPeerId: string;
  /** A group conversation names the sender of others' messages. */
  group: boolean;
  /** The opened text of the message when it is sealed and opened. */
  opened: string | undefined;
}

/**
 * The preview of a message: its text (the opened one for a sealed body, or
 * "encrypted message" while it is not opened), the file a file offer names,
 * after "You: " for the user's own messages and after the sender's name in
 * a group. Always plain text: the screens draw it as text, never as markup.
 */
export function previewOf(message: ChatMessage, { localPeerId, group, opened }: PreviewContext): string {
  let text: string;
  if (message.messageType === FILE_OFFER) {
    const name = offeredFileName(message.body);
    text = name === null ? 'file' : `file: ${name}`;
  } else if (message.encrypted) {
    text = opened ?? SEALED_PREVIEW;
  } else {
    text = message.body;
  }
  let from = '';
  if (message.senderPeerId === localPeerId) from = 'You: ';
  else if (group) from = `${message.senderName || 'Unknown'}: `;
  return oneLine(`${from}${oneLine(text)}`);
}

/**
 * The row's time: hours and minutes today, "Yesterday", the weekday within
 * the week, else the date (with the year when it is another year); empty
 * when the stored time is no date.
 */
export function rowTime(timestamp: number, now: number = Date.now(), locale?: string): string {
  if (!isValidTime(timestamp)) return '';
  const days = daysBetween(timestamp, now);
  if (days === 0) return timeLabel(timestamp);
  if (days === 1) return 'Yesterday';
  const date = new Date(timestamp);
  if (days > 1 && days < 7) return date.toLocaleDateString(locale, { weekday: 'short' });
  if (date.getFullYear() === new Date(now).getFullYear()) return date.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  return date.toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' });
}
