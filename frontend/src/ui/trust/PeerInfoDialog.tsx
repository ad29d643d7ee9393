import { useEffect, useState } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { KnownKeyRow } from '../../messaging/keyExchange';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { copyText, useFlash } from '../common/clipboard';
import { shallowEqual, useStore } from '../hooks/useStore';
import { Modal } from './Modal';
import { peerNameOf, useContacts, useKeyTrust } from './useTrust';

const selectState = (state: SessionState) => ({
  peers: state.peers,
  departedPeers: state.departedPeers,
  presenceVersion: state.presenceVersion,
  keyVersion: state.peerKeyVersion,
});

/** A stored time in whole seconds as a local date and time. */
export function seenDate(seconds: number | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '—';
  return new Date(seconds * 1000).toLocaleString();
}

/**
 * "Peer Info": avatar and presence, the full public key, the pin's first and
 * last seen dates, the contact state with its actions, and the way to the
 * safety number.
 */
export function PeerInfoDialog({ peerId, onClose, onVerify }: { peerId: string; onClose(): void; onVerify(): void }) {
  const api = useChatApi();
  const watched = useStore(api.session, selectState, shallowEqual);
  const contacts = useContacts(api);
  const warnings = useKeyTrust(api).keyWarnings;
  const [pin, setPin] = useState<KnownKeyRow | null | undefined>(undefined);
  const [copied, flash] = useFlash();
  const trust = api.trust;
  const warned = warnings.has(peerId);

  useEffect(() => {
    if (!trust) return;
    let live = true;
    trust.knownKey(peerId).then(
      (row) => live && setPin(row ?? null),
      () => live && setPin(null),
    );
    return () => {
      live = false;
    };
    // A new exchange or an acknowledgement may have pinned or refreshed it.
  }, [trust, peerId, watched.keyVersion, warned]);

  const name = peerNameOf(api, api.session.getSnapshot(), contacts, peerId);
  const presence = api.getPeerPresence(peerId);
  const held = contacts.byPeer.get(peerId);

  let contact;
  if (!trust) contact = null;
  else if (held?.status === 'accepted') contact = <span className="ok-note">Contact</span>;
  else if (held?.direction === 'outgoing') contact = <span className="muted">Request sent</span>;
  else if (held)
    contact = (
      <span className="button-row">
        <button type="button" className="button" onClick={() => void trust.respondToContactRequest(peerId, true)}>
          Accept
        </button>
        <button type="button" className="button danger" onClick={() => void trust.respondToContactRequest(peerId, false)}>
          Decline
        </button>
      </span>
    );
  else
    contact = (
      <button type="button" className="button" onClick={() => void trust.sendContactRequest(peerId)}>
        Add contact
      </button>
    );

  return (
    <Modal title="Peer Info" closeLabel="Close peer info" onClose={onClose} className="peer-info-dialog">
      <div className="peer-card">
        <Avatar peerId={peerId} size={64} dot={presence} />
        <div className="peer-card-title">
          <span className="peer-card-name" data-testid="peer-info-name">
            {name}
          </span>
          <span className={`presence presence-${presence}`}>{presence}</span>
        </div>
      </div>
      <dl className="peer-facts">
        <dt>Public Key</dt>
        <dd className="key-line">
          <code className="wrap" data-testid="peer-info-key">
            {peerId}
          </code>
          <button
            type="button"
            className="icon-button"
            aria-label={copied ? 'Copied!' : 'Copy public key'}
            title={copied ? 'Copied!' : 'Copy public key'}
            onClick={() => void copyText(peerId).then(flash)}
          >
            {copied ? '✓' : 'copy'}
          </button>
        </dd>
        {pin && (
          <>
            <dt>First seen</dt>
            <dd data-testid="first-seen">{seenDate(pin.firstSeen)}</dd>
            <dt>Last seen</dt>
            <dd data-testid="last-seen">{seenDate(pin.lastSeen)}</dd>
          </>
        )}
        {contact && (
          <>
            <dt>Contact</dt>
            <dd data-testid="peer-info-contact">{contact}</dd>
          </>
        )}
      </dl>
      <div className="button-row dialog-actions">
        <button type="button" className="button primary" data-autofocus onClick={onVerify}>
          Verify Safety Number
        </button>
      </div>
    </Modal>
  );
}
