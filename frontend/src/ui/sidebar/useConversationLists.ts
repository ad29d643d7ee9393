import { useMemo } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { ConversationActivity } from '../../messaging/messageStore';
import type { PeerInfo } from '../../messaging/network';
import type { HeldPeer, HoldSnapshot } from '../../messaging/strangerHold';
import type { ReadableStore } from '../../services/eventStore';
import type { Contact } from '../../trust';
import { groupsOf, type ChatApi, type GroupInfo } from '../chat/chatApi';
import { shallowEqual, useStore } from '../hooks/useStore';
import { peerNameOf, useContacts } from '../trust/useTrust';
import { byNewestHeld, conversationEntries, presentStrangers, type ConversationEntry } from './conversationList';

/** Equal when every conversation's newest message is the same one (an edit or a receipt does not reorder). */
function sameActivity(a: readonly ConversationActivity[], b: readonly ConversationActivity[]): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => {
      const y = b[i]!;
      return x.conversationId === y.conversationId && x.group === y.group && x.latestId === y.latestId && x.latestTime === y.latestTime;
    })
  );
}

const selectPeople = (state: SessionState) => ({ peers: state.peers, departed: state.departedPeers });
const still = () => () => {};
const EMPTY_HOLD: HoldSnapshot = { peers: [], total: 0 };
const NO_HOLD: ReadableStore<HoldSnapshot> = { subscribe: still, getSnapshot: () => EMPTY_HOLD };
const NOBODY: ReadonlySet<string> = new Set();
const NO_BLOCKS: ReadableStore<ReadonlySet<string>> = { subscribe: still, getSnapshot: () => NOBODY };

/** The blocked peers (none without the requests interface): the sidebar shows them nowhere. */
export function useBlocked(api: ChatApi): ReadonlySet<string> {
  return useStore(api.requests?.blocked ?? NO_BLOCKS, (ids) => ids);
}

export interface ConversationLists {
  /** The conversations, newest activity first. */
  entries: readonly ConversationEntry[];
  /** Strangers whose first messages are held, newest first. */
  messageRequests: readonly HeldPeer[];
  /** Peers asking to be contacts that wrote nothing held. */
  contactRequests: readonly Contact[];
  /** Present peers listed nowhere else. */
  strangers: readonly PeerInfo[];
  blocked: ReadonlySet<string>;
  presentCount: number;
  groups: readonly GroupInfo[];
}

/**
 * What the sidebar lists, redrawn when a conversation gets a newer message,
 * when contacts, groups, the hold, the blocked peers or the present peers
 * change; not by a receipt, an edit, a reaction or a message older than a
 * conversation's newest. A person is in one place only: a blocked peer in
 * none, a stranger with held messages among the message requests, one that
 * only asked among the contact requests.
 */
export function useConversationLists(api: ChatApi, localPeerId: string): ConversationLists {
  const activity = useStore(api.messages, () => api.messages.conversationActivity(localPeerId), sameActivity);
  const contacts = useContacts(api);
  const groups = useStore(groupsOf(api), (g) => g);
  const people = useStore(api.session, selectPeople, shallowEqual);
  const hold = useStore(api.requests?.held ?? NO_HOLD, (h) => h);
  const blocked = useBlocked(api);

  return useMemo(() => {
    const messageRequests = hold.peers.filter((p) => !blocked.has(p.peerId)).sort(byNewestHeld);
    const held = new Set(messageRequests.map((p) => p.peerId));
    const contactRequests = contacts.pendingIncoming.filter((c) => !blocked.has(c.peerId) && !held.has(c.peerId));
    const elsewhere = new Set([...blocked, ...held, ...contactRequests.map((c) => c.peerId)]);
    // Names as the present-peer list gives them (the snapshot read here is the one `people` came from).
    const session = api.session.getSnapshot();
    const entries = conversationEntries({
      localPeerId,
      activity,
      contacts,
      groups,
      listedElsewhere: elsewhere,
      peerName: (peerId) => peerNameOf(api, session, contacts, peerId),
    });
    const listed = new Set([...elsewhere, ...entries.filter((e) => e.kind === 'peer').map((e) => e.id)]);
    return {
      entries,
      messageRequests,
      contactRequests,
      strangers: presentStrangers(people.peers, listed, localPeerId),
      blocked,
      presentCount: people.peers.length,
      groups,
    };
  }, [api, localPeerId, activity, contacts, groups, people, hold, blocked]);
}
