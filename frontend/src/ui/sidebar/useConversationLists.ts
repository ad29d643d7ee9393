import { useMemo } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { ConversationActivity } from '../../messaging/messageStore';
import type { PeerInfo } from '../../messaging/network';
import { groupsOf, type ChatApi, type GroupInfo } from '../chat/chatApi';
import { shallowEqual, useStore } from '../hooks/useStore';
import { peerNameOf, useContacts } from '../trust/useTrust';
import { conversationEntries, presentStrangers, type ConversationEntry } from './conversationList';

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

export interface ConversationLists {
  /** The conversations, newest activity first. */
  entries: readonly ConversationEntry[];
  /** Present peers listed nowhere else. */
  strangers: readonly PeerInfo[];
  /** Peers whose request waits for an answer (listed in their own section). */
  requestCount: number;
  presentCount: number;
  groups: readonly GroupInfo[];
}

/**
 * What the sidebar lists, redrawn when a conversation gets a newer message,
 * when contacts, groups or the present peers change; not by a receipt, an
 * edit, a reaction or a message older than a conversation's newest.
 */
export function useConversationLists(api: ChatApi, localPeerId: string): ConversationLists {
  const activity = useStore(api.messages, () => api.messages.conversationActivity(localPeerId), sameActivity);
  const contacts = useContacts(api);
  const groups = useStore(groupsOf(api), (g) => g);
  const people = useStore(api.session, selectPeople, shallowEqual);

  return useMemo(() => {
    const requesters = new Set(contacts.pendingIncoming.map((c) => c.peerId));
    // Names as the present-peer list gives them (the snapshot read here is the one `people` came from).
    const session = api.session.getSnapshot();
    const entries = conversationEntries({
      localPeerId,
      activity,
      contacts,
      groups,
      listedElsewhere: requesters,
      peerName: (peerId) => peerNameOf(api, session, contacts, peerId),
    });
    const listed = new Set([...requesters, ...entries.filter((e) => e.kind === 'peer').map((e) => e.id)]);
    return {
      entries,
      strangers: presentStrangers(people.peers, listed, localPeerId),
      requestCount: requesters.size,
      presentCount: people.peers.length,
      groups,
    };
  }, [api, localPeerId, activity, contacts, groups, people]);
}
