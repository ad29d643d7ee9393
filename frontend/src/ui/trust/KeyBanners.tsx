import { useState } from 'react';
import { shortPeerId } from '../../services/shortPeerId';
import { useChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';
import { useContacts, useKeyTrust } from './useTrust';
import './trust.css';

/**
 * The direct conversation's trust banners: the peer's changed key ("Verify"
 * opens the peer's info card, "Acknowledge" pins the new key and lets
 * waiting sends go) and each identity rotation the peer announced, shown in
 * the conversation of the old id and of the new one ("Acknowledge": the
 * person continues under the new id, contact and history with it).
 */
export function KeyBanners({ peerId, peerName }: { peerId: string; peerName: string }) {
  const api = useChatApi();
  const { keyWarnings, keyRotations } = useKeyTrust(api);
  const [busy, setBusy] = useState(false);
  const trust = api.trust;
  if (!trust) return null;
  const warned = keyWarnings.has(peerId);
  // A rotation concerns the conversation of the old id and of the new one alike.
  const rotations = keyRotations.filter((n) => n.oldPeerId === peerId || n.newPeerId === peerId);
  if (!warned && rotations.length === 0) return null;

  const acknowledge = () => {
    setBusy(true);
    void trust.dismissKeyWarning(peerId).finally(() => setBusy(false));
  };

  return (
    <div className="trust-banners">
      {warned && (
        <div className="trust-banner key-warning" role="alert" data-testid="key-warning">
          <span className="banner-text">
            <strong>{peerName}</strong>
            {"'s encryption key has changed"}
          </span>
          <button type="button" className="text-button" onClick={() => api.openPeerInfo?.(peerId)}>
            Verify
          </button>
          <button type="button" className="text-button" disabled={busy} onClick={acknowledge}>
            Acknowledge
          </button>
        </div>
      )}
      {rotations.map((notice) => (
        <div key={`${notice.newPeerId}:${notice.timestamp}`} className="trust-banner key-rotation" role="status" data-testid="key-rotation">
          <span className="banner-text">
            <strong>{peerName}</strong>
            {` rotated their identity keys (new ID: ${shortPeerId(notice.newPeerId)})`}
          </span>
          <button type="button" className="text-button" onClick={() => void trust.dismissKeyRotation(notice.oldPeerId)}>
            Acknowledge
          </button>
        </div>
      ))}
    </div>
  );
}

/**
 * The header's contact mark while the peer is linked: "requested" while our
 * request waits, "Add contact" when the peer is no contact at all.
 */
export function HeaderContactMark({ peerId }: { peerId: string }) {
  const api = useChatApi();
  const contacts = useContacts(api);
  const linked = useStore(api.session, (s) => s.connectedPeerIds.has(peerId));
  const trust = api.trust;
  if (!trust || !linked) return null;
  const held = contacts.byPeer.get(peerId);
  if (held?.status === 'pending' && held.direction === 'outgoing') {
    return (
      <span className="contact-mark" data-testid="header-requested">
        requested
      </span>
    );
  }
  if (held) return null;
  return (
    <button type="button" className="text-button" onClick={() => void trust.sendContactRequest(peerId)}>
      Add contact
    </button>
  );
}
