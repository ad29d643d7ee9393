import type { SessionState } from '../../messaging/clientSession';
import type { ContactSnapshot, TrustSnapshot } from '../../trust';
import type { ChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';
import { noContacts, noKeys } from './trustApi';

const whole = <T>(value: T): T => value;

/** The contact list as it stands (empty without a trust module). */
export function useContacts(api: ChatApi): ContactSnapshot {
  return useStore(api.trust?.contacts ?? noContacts, whole);
}

/** Key warnings and rotation notices (none without a trust module). */
export function useKeyTrust(api: ChatApi): TrustSnapshot {
  return useStore(api.trust?.keys ?? noKeys, whole);
}

/**
 * A peer's name as the screens show it: the present-peer list first, then
 * the name the contact gave, then the message store's label.
 */
export function peerNameOf(api: ChatApi, state: SessionState, contacts: ContactSnapshot, peerId: string): string {
  const present = state.peers.find((p) => p.peerId === peerId) ?? state.departedPeers.find((p) => p.peerId === peerId);
  if (present?.displayName) return present.displayName;
  const stored = contacts.byPeer.get(peerId)?.displayName;
  if (stored) return stored;
  return api.messages.peerLabel(peerId);
}
