/**
 * The sidebar's list of conversations as data: who is listed where, in what
 * order, and which rows a jump by name finds. Pure functions over the
 * stores' snapshots, so that the rules are tested apart from the drawing.
 */
import type { ConversationActivity } from '../../messaging/messageStore';
import { ulidTime } from '../../messaging/messageStore';
import type { PeerInfo } from '../../messaging/network';
import type { HeldPeer } from '../../messaging/strangerHold';
import type { ContactSnapshot } from '../../trust';
import { isPeerId } from '../../trust';
import type { GroupInfo } from '../chat/chatApi';

export type ConversationKind = 'peer' | 'group';

/** One row of the conversation list: a person or a group. */
export interface ConversationEntry {
  readonly kind: ConversationKind;
  readonly id: string;
  readonly name: string;
  /** Wall-clock ms of the latest activity; 0 when nothing is known. */
  readonly activity: number;
}

export interface ListSources {
  localPeerId: string;
  activity: readonly ConversationActivity[];
  contacts: ContactSnapshot;
  groups: readonly GroupInfo[];
  /** Peers that are listed elsewhere and not among the conversations (incoming requests). */
  listedElsewhere: ReadonlySet<string>;
  peerName(peerId: string): string;
}

/** A time to order by: a number a date can hold, else 0 (a stored row may carry anything). */
function orderTime(value: number): number {
  return Number.isFinite(value) && Math.abs(value) <= 8_640_000_000_000_000 ? value : 0;
}

/** Newest first; then by name and id, so that equal times keep one order between draws. */
export function byActivity(a: ConversationEntry, b: ConversationEntry): number {
  if (a.activity !== b.activity) return b.activity - a.activity;
  if (a.name !== b.name) return a.name < b.name ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/**
 * The conversations, newest activity first, one row per person or group:
 * every group held, every accepted contact and every peer asked to be one
 * (with or without messages), and every other peer the user has messages
 * with. The local user, ids that are no peer ids (the user's own messages
 * to a group left) and peers listed elsewhere are left out. A conversation
 * without messages counts from when the contact was made, a group from the
 * time in its id.
 */
export function conversationEntries(sources: ListSources): ConversationEntry[] {
  const { localPeerId, contacts, groups, listedElsewhere, peerName } = sources;
  const groupIds = new Set(groups.map((g) => g.id));
  const latest = new Map<string, number>();
  for (const a of sources.activity) {
    const key = `${a.group ? 'group' : 'peer'}:${a.conversationId}`;
    latest.set(key, Math.max(latest.get(key) ?? 0, orderTime(a.latestTime)));
  }

  const entries: ConversationEntry[] = groups.map((g) => ({
    kind: 'group',
    id: g.id,
    name: g.name,
    activity: latest.get(`group:${g.id}`) ?? orderTime(ulidTime(g.id)),
  }));
  const peers = new Map<string, number>();
  const listPeer = (peerId: string, since: number) => {
    if (peerId === localPeerId || !isPeerId(peerId) || groupIds.has(peerId) || listedElsewhere.has(peerId)) return;
    peers.set(peerId, Math.max(peers.get(peerId) ?? 0, latest.get(`peer:${peerId}`) ?? orderTime(since)));
  };
  for (const a of sources.activity) if (!a.group) listPeer(a.conversationId, 0);
  for (const c of contacts.accepted) listPeer(c.peerId, c.addedAt);
  for (const c of contacts.pendingOutgoing) listPeer(c.peerId, c.addedAt);
  for (const [id, activity] of peers) entries.push({ kind: 'peer', id, name: peerName(id), activity });
  return entries.sort(byActivity);
}

/** Message requests newest first: by the time of each stranger's newest held message. */
export function byNewestHeld(a: HeldPeer, b: HeldPeer): number {
  const newest = (p: HeldPeer) => orderTime(p.messages[p.messages.length - 1]?.timestamp ?? 0);
  return newest(b) - newest(a);
}

/** Present peers the conversation list and the other sections do not show: reachable in their own section. */
export function presentStrangers(present: readonly PeerInfo[], listed: ReadonlySet<string>, localPeerId: string): PeerInfo[] {
  const seen = new Set<string>();
  return present.filter((p) => {
    if (p.peerId === localPeerId || listed.has(p.peerId) || seen.has(p.peerId)) return false;
    seen.add(p.peerId);
    return true;
  });
}

/** The words a jump by name compares: lower case, runs of blanks as one space. */
export function jumpQuery(text: string): string {
  return text.trim().toLowerCase().replace(/\s+/g, ' ');
}

/** Whether a row's name holds the query anywhere; an empty query holds every row. */
export function matchesName(name: string, query: string): boolean {
  return query === '' || jumpQuery(name).includes(query);
}
