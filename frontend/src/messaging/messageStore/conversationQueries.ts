/** Reads over the held conversations that the catch-up, receipts and the sidebar ask for. */
import type { MessageIndex } from './messageIndex';
import { groupKey } from './records';
import { FILE_OFFER, type ChatMessage } from './types';

const GROUP_PREFIX = groupKey('');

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
    if (key.startsWith(GROUP_PREFIX) || conversation.length === 0) continue;
    const [a, b] = key.split(':') as [string, string];
    if (a === me) peers.add(b);
    else if (b === me) peers.add(a);
  }
  return [...peers];
}

/** A held conversation's latest activity: what the sidebar orders its conversations by. */
export interface ConversationActivity {
  /** The other party's peer id, or the group id. */
  readonly conversationId: string;
  readonly group: boolean;
  /** The newest shown message's id and its time. */
  readonly latestId: string;
  readonly latestTime: number;
}

/** The newest message of a list that screens have been told of (a sealed arrival being opened is not shown yet). */
export function latestShown(list: readonly ChatMessage[] | undefined, isOpening: (id: string) => boolean): ChatMessage | undefined {
  if (!list) return undefined;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    const message = list[i]!;
    if (!isOpening(message.id)) return message;
  }
  return undefined;
}

/**
 * The latest activity of every held conversation of the local user: groups
 * by their id, direct conversations by the other party (which may be a group
 * id for the user's own group messages: the caller knows its groups).
 */
export function conversationActivity(index: MessageIndex, localPeerId: string, isOpening: (id: string) => boolean): ConversationActivity[] {
  const me = index.currentId(localPeerId);
  const activity: ConversationActivity[] = [];
  for (const [key, conversation] of index.entries()) {
    const latest = latestShown(conversation, isOpening);
    if (!latest) continue;
    const group = key.startsWith(GROUP_PREFIX);
    const conversationId = group ? key.slice(GROUP_PREFIX.length) : otherSide(key, me);
    if (conversationId === null) continue;
    activity.push({ conversationId, group, latestId: latest.id, latestTime: latest.timestamp });
  }
  return activity;
}

/** The other side of a direct conversation key of ours (by the ids of today); null for notes to self and others' conversations. */
function otherSide(key: string, me: string): string | null {
  const [a, b] = key.split(':') as [string, string];
  if (a === b) return null;
  if (a === me) return b;
  return b === me ? a : null;
}
