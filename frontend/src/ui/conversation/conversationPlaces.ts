import { shortPeerId } from '../../services/shortPeerId';
import { groupsOf, type ChatApi } from '../chat/chatApi';

/** A conversation the main screen can open: a direct one with a peer, or a group. */
export interface ConversationPlace {
  kind: 'peer' | 'group';
  id: string;
}

/** A conversation and the name it is shown by. */
export interface NamedPlace extends ConversationPlace {
  name: string;
}

/** A peer named as the main screen names it: as present, as last seen in a message, or by its short id. */
export function peerName(api: ChatApi, peerId: string): string {
  const present = api.session.getSnapshot().peers.find((p) => p.peerId === peerId);
  return present?.displayName ?? api.messages.displayNameOf(peerId) ?? shortPeerId(peerId);
}

/**
 * The conversation a held message belongs to, with its name: its group, or
 * the other party of a direct message (a note to oneself is one's own
 * conversation). Null for a message not held, or of a group no longer held.
 */
export function placeOfMessage(api: ChatApi, localId: string, messageId: string): NamedPlace | null {
  const message = api.messages.getMessage(messageId);
  if (!message) return null;
  const { senderPeerId: sender, recipientPeerId: recipient } = message;
  const group = groupsOf(api)
    .getSnapshot()
    .find((g) => g.id === recipient);
  if (group) return { kind: 'group', id: group.id, name: group.name };
  if (sender !== localId && recipient !== localId) return null;
  const other = sender === localId ? recipient : sender;
  const name = other === localId ? (api.session.getSnapshot().identity?.display_name ?? 'You') : peerName(api, other);
  return { kind: 'peer', id: other, name };
}
