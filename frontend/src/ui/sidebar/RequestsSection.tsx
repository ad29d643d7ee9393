import type { Contact } from '../../trust';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { useContacts } from '../trust/useTrust';

export interface RequestsSectionProps {
  selectedPeerId: string | null;
  onSelectPeer(peerId: string): void;
}

/**
 * "contact requests": the peers that asked to be contacts and wait for an
 * answer. Each is listed here only (not among the conversations); its row
 * opens the conversation, and "Accept" and "Decline" answer beside it.
 */
export function RequestsSection({ selectedPeerId, onSelectPeer }: RequestsSectionProps) {
  const api = useChatApi();
  const contacts = useContacts(api);
  const trust = api.trust;
  if (!trust || contacts.pendingIncoming.length === 0) return null;
  const nameOf = (c: Contact) => c.displayName || api.messages.peerLabel(c.peerId);

  return (
    <section className="sidebar-section" aria-label="contact requests">
      <h3 className="section-title">contact requests</h3>
      <ul className="row-list">
        {contacts.pendingIncoming.map((c) => (
          <li key={c.peerId} className="request-item" data-testid="contact-request" data-peer-id={c.peerId}>
            <button
              type="button"
              className="row conversation-row"
              aria-current={selectedPeerId === c.peerId ? 'true' : undefined}
              onClick={() => onSelectPeer(c.peerId)}
            >
              <Avatar peerId={c.peerId} size={28} />
              <span className="row-body">
                <span className="row-top">
                  <span className="row-title peer-name">{nameOf(c)}</span>
                </span>
                <span className="row-bottom">
                  <span className="row-preview">wants to be a contact</span>
                </span>
              </span>
            </button>
            <span className="request-actions">
              <button type="button" className="text-button" onClick={() => void trust.respondToContactRequest(c.peerId, true)}>
                Accept
              </button>
              <button type="button" className="text-button danger" onClick={() => void trust.respondToContactRequest(c.peerId, false)}>
                Decline
              </button>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
