/** Reads over the held conversations that the catch-up, receipts and the sidebar ask for. */
import type { MessageIndex } from './messageIndex';
import { groupKey } from './records';
import { FILE_OFFER, type ChatMessage } from './types';

/** Ids of the direct conversation, then of the given groups' messages not listed yet. */
export function conversationIdsWith(index: MessageIndex, localPeerId: string, peerId: string, groupIds: readonly string[]): string[] {
  const ids = (index.conversation(index.directKey(localPeerId, peerId)) ?? []).map((m) => m.id);
  const seen = new Set(ids);
  for (const groupId of groupIds) {
    for (const m of index.conversation(groupKey(groupId)) ?? []) {
      if (!seen.has(m.id)) {
        seen.add(m.id);
        ids.push(m.id);
      }
    }
  }
  return ids;
}

/** Messages of the direct conversation and then of the groups, whose ids are not known; each once. */
export function messagesMissingFrom(
  index: MessageIndex,
  localPeerId: string,
  peerId: string,
  knownIds: ReadonlySet<string> | readonly string[],
  groupIds: readonly string[],
): ChatMessage[] {
  const known = knownIds instanceof Set ? knownIds : new Set(knownIds as readonly string[]);
  const seen = new Set<string>();
  const missing: ChatMessage[] = [];
  const take = (list: readonly ChatMessage[] | undefined) => {
    for (const m of list ?? []) {
      if (known.has(m.id) || seen.has(m.id)) continue;
      seen.add(m.id);
      missing.push(m);
    }
  };
  take(index.conversation(index.directKey(localPeerId, peerId)));
  for (const groupId of groupIds) take(index.conversation(groupKey(groupId)));
  return missing;
}

/** Ids of the messages the peer sent to the local user, file offers excepted. */
export function receivedIdsFrom(index: MessageIndex, peerId: string, localPeerId: string): string[] {
  const conversation = index.conversation(index.directKey(localPeerId, peerId)) ?? [];
  return conversation
    .filter((m) => m.senderPeerId === peerId && m.recipientPeerId === localPeerId && m.messageType !== FILE_OFFER)
    .map((m) => m.id);
}

/** sender → ids of the group's messages not written by the local user, file offers excepted. */
export function groupMessagesBySender(index: MessageIndex, groupId: string, localPeerId: string): Map<string, string[]> {
  const bySender = new Map<string, string[]>();
  for (const m of index.conversation(groupKey(groupId)) ?? []) {
    if (m.senderPeerId === localPeerId || m.messageType === FILE_OFFER) continue;
    let ids = bySender.get(m.senderPeerId);
    if (!ids) bySender.set(m.senderPeerId, (ids = []));
    ids.push(m.id);
  }
  return bySender;
}

/**
 * Every peer with whom the local user has a direct conversation in memory,
 * by the id it stands for now (a conversation of an id that rotated counts
 * for the new id).
 */
export function directPeers(index: MessageIndex, localPeerId: string): string[] {
  const me = index.currentId(localPeerId);
  const peers = new Set<string>();
  for (const [key, conversation] of index.entries()) {
    if (key.startsWith('group:') || conversation.length === 0) continue;
    const [a, b] = key.split(':') as [string, string];
    if (a === me) peers.add(b);
    else if (b === me) peers.add(a);
  }
  return [...peers];
}
