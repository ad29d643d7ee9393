import { useCallback, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { FILE_OFFER, type ChatMessage } from '../../messaging/messageStore';
import type { ChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';
import type { ReplyTarget } from './ConversationParts';
import type { ListJump, UnreadFrom } from './MessageList';
import type { RowActions } from './MessageRow';
import { pendingDeletionsOf } from './pendingDeletions';

/** What a conversation does to one of its messages: the screen binds these to its peer or group. */
export interface MessageOps {
  react(messageId: string, emoji: string): void;
  edit(messageId: string, text: string): void;
  /** Makes an own deletion (here and at the peer), once the time to take it back is over. */
  remove(messageId: string): void;
  retry(messageId: string): void;
}

export interface ConversationControlsOptions {
  api: ChatApi;
  /** The peer or group id: the key of the conversation's unread count. */
  conversationId: string;
  localId: string;
  messages: readonly ChatMessage[];
  /** A message to open the conversation at (a search result from elsewhere). */
  openAt?: string;
  ops: MessageOps;
  /** Whether an own text can be edited now (its text is open); all can by default. */
  canEdit?(message: ChatMessage): boolean;
}

/** The first of the last `count` messages others wrote: where the unread ones start. */
export function firstUnread(messages: readonly ChatMessage[], localId: string, count: number): UnreadFrom | null {
  if (count <= 0) return null;
  let seen = 0;
  let first: ChatMessage | null = null;
  for (let i = messages.length - 1; i >= 0 && seen < count; i -= 1) {
    const m = messages[i]!;
    if (m.senderPeerId === localId) continue;
    first = m;
    seen += 1;
  }
  return first === null ? null : { id: first.id, count: seen };
}

const editable = (m: ChatMessage, localId: string) => m.senderPeerId === localId && m.messageType !== FILE_OFFER;

/**
 * The state a conversation screen keeps about its own view: the reply
 * target, the message being edited, the deletions that can still be taken
 * back, the unread line fixed at opening, jumps to a message, and the keys
 * (Arrow-Up edits the last own message, Escape closes the reply bar).
 */
export function useConversationControls({ api, conversationId, localId, messages, openAt, ops, canEdit = () => true }: ConversationControlsOptions) {
  const [reply, setReply] = useState<ReplyTarget>(null);
  const [focusSeq, setFocusSeq] = useState(0);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [jump, setJump] = useState<ListJump | null>(() => (openAt ? { id: openAt, seq: 1 } : null));
  // Counted when the conversation opened (opening clears the count): the line stays while the view lives.
  const [unreadFrom] = useState(() => firstUnread(messages, localId, api.messages.getSnapshot().unread.get(conversationId) ?? 0));
  const pending = pendingDeletionsOf(api);
  const pendingDeletes = useStore(pending, (ids) => ids);

  const focusComposer = () => setFocusSeq((n) => n + 1);
  const jumpTo = useCallback((id: string, highlight = true) => setJump((j) => ({ id, seq: (j?.seq ?? 0) + 1, highlight })), []);

  // The screen makes its ops anew with each render; the rows keep one set of actions.
  const latestOps = useRef(ops);
  latestOps.current = ops;
  const actions = useMemo<RowActions>(
    () => ({
      react: (id, emoji) => latestOps.current.react(id, emoji),
      reply: (m) => {
        setReply(m);
        setFocusSeq((n) => n + 1);
      },
      startEdit: (id) => setEditingId(id),
      endEdit: () => {
        setEditingId(null);
        setFocusSeq((n) => n + 1);
      },
      edit: (id, text) => latestOps.current.edit(id, text),
      remove: (id) => pending.schedule(id, () => latestOps.current.remove(id)),
      undoRemove: (id) => void pending.undo(id),
      discard: (id) => void api.messages.deleteMessage(id),
      retry: (id) => latestOps.current.retry(id),
    }),
    [api, pending],
  );

  /** Arrow-Up in the empty composer: the last own text still there opens for editing. */
  const editLast = (): boolean => {
    for (let i = messages.length - 1; i >= 0; i -= 1) {
      const m = messages[i]!;
      if (!editable(m, localId) || pendingDeletes.has(m.id)) continue;
      // The newest own text whose text is not open stops the search: no older one is edited in its place.
      if (!canEdit(m)) return false;
      setEditingId(m.id);
      jumpTo(m.id, false);
      return true;
    }
    return false;
  };

  /** Escape anywhere in the conversation closes the reply bar (fields and pickers close first, on their own). */
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || reply === null) return;
    event.preventDefault();
    setReply(null);
    focusComposer();
  };

  return { reply, setReply, focusSeq, editingId, jump, jumpTo, unreadFrom, pendingDeletes, actions, editLast, onKeyDown };
}
