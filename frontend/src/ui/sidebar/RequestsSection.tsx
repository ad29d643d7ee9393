import { useEffect, useMemo, useState } from 'react';
import type { ChatMessage } from '../../messaging/messageStore';
import type { HeldPeer } from '../../messaging/strangerHold';
import type { Contact } from '../../trust';
import { useChatApi, type ChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { isoTime } from '../conversation/dates';
import { previewOf, rowTime } from './rowPreview';
import { UnreadBadge } from './rowMarks';

export interface RequestsSectionProps {
  messageRequests: readonly HeldPeer[];
  contactRequests: readonly Contact[];
  localPeerId: string;
  selectedPeerId: string | null;
  onSelectPeer(peerId: string): void;
}

/**
 * "message requests": strangers whose first messages are held, with the
 * newest one's preview and how many wait; "Accept", "Delete" and "Block"
 * answer them. "contact requests": peers that asked to be contacts and wrote
 * nothing held; their row opens the conversation, "Accept" and "Decline"
 * answer beside it. Each peer is listed here only, not among the conversations.
 */
export function RequestsSection({ messageRequests, contactRequests, localPeerId, selectedPeerId, onSelectPeer }: RequestsSectionProps) {
  const api = useChatApi();
  return (
    <>
      {api.requests && messageRequests.length > 0 && (
        <section className="sidebar-section" aria-label="message requests">
          <h3 className="section-title">message requests</h3>
          <ul className="row-list">
            {messageRequests.map((p) => (
              <MessageRequest key={p.peerId} api={api} held={p} localPeerId={localPeerId} />
            ))}
          </ul>
        </section>
      )}
      {api.trust && contactRequests.length > 0 && (
        <section className="sidebar-section" aria-label="contact requests">
          <h3 className="section-title">contact requests</h3>
          <ul className="row-list">
            {contactRequests.map((c) => (
              <ContactRequest key={c.peerId} api={api} contact={c} selected={selectedPeerId === c.peerId} onSelect={onSelectPeer} />
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

/** The newest held message's opened text (opened here: a held message is in no conversation), or undefined while it opens. */
function useOpenedHeld(api: ChatApi, message: ChatMessage | undefined): string | undefined {
  const [opened, setOpened] = useState<{ id: string; text: string } | null>(null);
  useEffect(() => {
    if (!message?.encrypted) return;
    let live = true;
    api.messages.bodies.open(message)?.then(
      (text) => {
        if (live) setOpened({ id: message.id, text });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, message]);
  return opened !== null && opened.id === message?.id ? opened.text : undefined;
}

/** A held record as the store's own: `encrypted` and `messageType` filled in. */
function asStored(message: HeldPeer['messages'][number] | undefined): ChatMessage | undefined {
  return message && { ...message, encrypted: message.encrypted === true, messageType: message.messageType ?? 'text' };
}

function MessageRequest({ api, held, localPeerId }: { api: ChatApi; held: HeldPeer; localPeerId: string }) {
  const requests = api.requests!;
  const last = held.messages[held.messages.length - 1];
  const newest = useMemo(() => asStored(last), [last]);
  const opened = useOpenedHeld(api, newest);
  const name = held.displayName || api.messages.peerLabel(held.peerId);
  const count = held.messages.length;
  return (
    <li className="request-item" data-testid="message-request" data-peer-id={held.peerId}>
      <div className="row request-row">
        <Avatar peerId={held.peerId} size={28} />
        <span className="row-body">
          <span className="row-top">
            <span className="row-title peer-name">{name}</span>
            {newest && (
              <time className="row-time" dateTime={isoTime(newest.timestamp)}>
                {rowTime(newest.timestamp)}
              </time>
            )}
          </span>
          <span className="row-bottom">
            <span className="row-preview" data-testid="preview">
              {newest ? previewOf(newest, { localPeerId, group: false, opened }) : ''}
            </span>
            <UnreadBadge count={count} />
          </span>
        </span>
      </div>
      <span className="request-actions" role="group" aria-label={`Answer ${name}`}>
        <button type="button" className="text-button" onClick={() => requests.accept(held.peerId, held.displayName)}>
          Accept
        </button>
        <button type="button" className="text-button" onClick={() => requests.remove(held.peerId)}>
          Delete
        </button>
        <button type="button" className="text-button danger" onClick={() => requests.block(held.peerId)}>
          Block
        </button>
      </span>
    </li>
  );
}

function ContactRequest({ api, contact, selected, onSelect }: { api: ChatApi; contact: Contact; selected: boolean; onSelect(peerId: string): void }) {
  const trust = api.trust!;
  const name = contact.displayName || api.messages.peerLabel(contact.peerId);
  return (
    <li className="request-item" data-testid="contact-request" data-peer-id={contact.peerId}>
      <button type="button" className="row conversation-row" aria-current={selected ? 'true' : undefined} onClick={() => onSelect(contact.peerId)}>
        <Avatar peerId={contact.peerId} size={28} />
        <span className="row-body">
          <span className="row-top">
            <span className="row-title peer-name">{name}</span>
          </span>
          <span className="row-bottom">
            <span className="row-preview">wants to be a contact</span>
          </span>
        </span>
      </button>
      <span className="request-actions">
        <button type="button" className="text-button" onClick={() => void trust.respondToContactRequest(contact.peerId, true)}>
          Accept
        </button>
        <button type="button" className="text-button danger" onClick={() => void trust.respondToContactRequest(contact.peerId, false)}>
          Decline
        </button>
      </span>
    </li>
  );
}
