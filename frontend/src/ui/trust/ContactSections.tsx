import { useCallback } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { Contact } from '../../trust';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { copyText, useFlash } from '../common/clipboard';
import { shallowEqual, useStore } from '../hooks/useStore';
import { peerNameOf, useContacts } from './useTrust';
import './trust.css';

const selectNames = (state: SessionState) => ({
  peers: state.peers,
  departedPeers: state.departedPeers,
  presenceVersion: state.presenceVersion,
  identity: state.identity,
});

/** Whether the sidebar has contacts or requests to show (the welcome steps are shown only without). */
export function useHasContacts(): boolean {
  const contacts = useContacts(useChatApi());
  return contacts.accepted.length > 0 || contacts.pendingIncoming.length > 0;
}

/** Accepted contacts' peer ids (the "recent" list leaves them out). */
export function useAcceptedIds(): ReadonlySet<string> {
  const contacts = useContacts(useChatApi());
  return new Set(contacts.accepted.map((c) => c.peerId));
}

function Badge({ count }: { count: number | undefined }) {
  if (!count) return null;
  return (
    <span className="badge" data-testid="unread" aria-label={`${count} unread`}>
      {count > 99 ? '99+' : count}
    </span>
  );
}

/**
 * The mark of a peer row in the server tree: "requested" while our request
 * waits, a "Send contact request" button when there is no record at all,
 * nothing otherwise (and nothing for ourselves).
 */
export function PeerContactMark({ peerId }: { peerId: string }) {
  const api = useChatApi();
  const contacts = useContacts(api);
  const localId = useStore(api.session, (s) => s.identity?.public_key ?? '');
  if (!api.trust || peerId === localId) return null;
  const held = contacts.byPeer.get(peerId);
  if (held?.status === 'pending' && held.direction === 'outgoing') {
    return (
      <span className="contact-mark" data-testid="contact-mark">
        requested
      </span>
    );
  }
  if (held) return null;
  const trust = api.trust;
  return (
    <button
      type="button"
      className="text-button contact-send"
      onClick={() => void trust.sendContactRequest(peerId)}
    >
      Send contact request
    </button>
  );
}

export interface ContactSectionsProps {
  unread: ReadonlyMap<string, number>;
  selectedPeerId: string | null;
  onSelectPeer(peerId: string): void;
}

/** The sidebar's "contact requests" (incoming, pending) and "contacts" (accepted) sections. */
export function ContactSections({ unread, selectedPeerId, onSelectPeer }: ContactSectionsProps) {
  const api = useChatApi();
  const contacts = useContacts(api);
  // Redrawn when names or presence change.
  useStore(api.session, selectNames, shallowEqual);
  const trust = api.trust;
  if (!trust) return null;
  const session = api.session.getSnapshot();
  const nameOf = (c: Contact) => peerNameOf(api, session, contacts, c.peerId);

  return (
    <>
      {contacts.pendingIncoming.length > 0 && (
        <section className="sidebar-section" aria-label="contact requests">
          <h3 className="section-title">contact requests</h3>
          <ul className="row-list">
            {contacts.pendingIncoming.map((c) => (
              <li key={c.peerId} className="contact-request" data-testid="contact-request" data-peer-id={c.peerId}>
                <Avatar peerId={c.peerId} size={22} />
                <span className="row-name">
                  <span className="peer-name">{c.displayName || api.messages.peerLabel(c.peerId)}</span>
                </span>
                <button type="button" className="text-button" onClick={() => void trust.respondToContactRequest(c.peerId, true)}>
                  Accept
                </button>
                <button type="button" className="text-button danger" onClick={() => void trust.respondToContactRequest(c.peerId, false)}>
                  Decline
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {contacts.accepted.length > 0 && (
        <section className="sidebar-section" aria-label="contacts">
          <h3 className="section-title">contacts</h3>
          <ul className="row-list">
            {contacts.accepted.map((c) => {
              const presence = api.getPeerPresence(c.peerId);
              const bot = api.isBot(c.peerId);
              return (
                <li key={c.peerId} className="contact-row" data-testid="contact" data-peer-id={c.peerId} data-presence={presence}>
                  <button
                    type="button"
                    className="row"
                    aria-current={selectedPeerId === c.peerId ? 'true' : undefined}
                    onClick={() => onSelectPeer(c.peerId)}
                  >
                    <Avatar peerId={c.peerId} size={22} dot={presence} />
                    <span className="row-name">
                      <span className="row-line">
                        <span className="peer-name" data-testid="contact-name">
                          {nameOf(c)}
                        </span>
                        {bot && (
                          <span className="bot-mark" title="bot">
                            bot
                          </span>
                        )}
                        {presence !== 'online' && <span className="row-meta">{` (${presence})`}</span>}
                      </span>
                    </span>
                    <Badge count={unread.get(c.peerId)} />
                  </button>
                  {bot && <ShareBotId peerId={c.peerId} />}
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </>
  );
}

function ShareBotId({ peerId }: { peerId: string }) {
  const [copied, flash] = useFlash();
  const copy = useCallback(() => void copyText(peerId).then(flash), [peerId, flash]);
  const title = copied ? 'Bot ID copied!' : 'Share bot ID';
  return (
    <button type="button" className="text-button" title={title} aria-label={title} onClick={copy}>
      {copied ? 'Copied' : 'Share'}
    </button>
  );
}
