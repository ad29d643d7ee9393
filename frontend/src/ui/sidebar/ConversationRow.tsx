import { memo, useCallback, useEffect, useMemo } from 'react';
import type { ChatMessage } from '../../messaging/messageStore';
import type { SessionState } from '../../messaging/clientSession';
import type { ContactSnapshot, TrustSnapshot } from '../../trust';
import { groupsOf, useChatApi, type ChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { copyText, useFlash } from '../common/clipboard';
import { isoTime } from '../conversation/dates';
import { RecordBoundary } from '../conversation/RecordBoundary';
import { shallowEqual, useStore } from '../hooks/useStore';
import { noContacts, noKeys } from '../trust/trustApi';
import type { ConversationKind } from './conversationList';
import { previewOf, rowTime } from './rowPreview';
import { BotMark, UnreadBadge } from './rowMarks';

/** What a peer's contact record makes of its row. */
export type ContactMark = 'accepted' | 'requested' | 'incoming' | 'none';

export function contactMarkOf(contacts: ContactSnapshot, peerId: string): ContactMark {
  const held = contacts.byPeer.get(peerId);
  if (!held) return 'none';
  if (held.status === 'accepted') return 'accepted';
  return held.direction === 'outgoing' ? 'requested' : 'incoming';
}

export interface ConversationRowProps {
  kind: ConversationKind;
  id: string;
  name: string;
  localPeerId: string;
  selected: boolean;
  onSelect(kind: ConversationKind, id: string): void;
}

interface Latest {
  message: ChatMessage | undefined;
  opened: string | undefined;
}

function useLatest(api: ChatApi, kind: ConversationKind, id: string, localPeerId: string): Latest {
  const messages = api.messages;
  const conversation = useMemo(
    () => (kind === 'group' ? messages.groupConversation(id) : messages.directConversation(localPeerId, id)),
    [messages, kind, id, localPeerId],
  );
  // Told only of this conversation's changes; the newest message is read without copying the conversation.
  const latest = useStore(
    conversation,
    () => {
      const message = kind === 'group' ? messages.latestGroupMessage(id) : messages.latestDirectMessage(localPeerId, id);
      return { message, opened: message?.encrypted ? messages.cachedDecryptedBody(message) : undefined };
    },
    shallowEqual,
  );
  // Keys come later than the rows (pinned keys load after the history, a group key arrives): tried again then.
  const peerKeyVersion = useStore(api.session, (s: SessionState) => (kind === 'peer' ? s.peerKeyVersion : 0));
  const groupKeyVersion = useStore(groupsOf(api), (groups) => (kind === 'group' ? groups.find((g) => g.id === id)?.keyVersion : 0));
  const { message, opened } = latest;
  useEffect(() => {
    if (!message?.encrypted || opened !== undefined) return;
    // The one owner of sealed bodies opens it in its next batch, and logs a failure; the row keeps "encrypted message".
    messages.bodies.open(message)?.catch(() => {});
  }, [messages, message, opened, peerKeyVersion, groupKeyVersion]);
  return latest;
}

/**
 * One conversation in the sidebar: avatar (with the presence dot) or group
 * mark, name, the compact marks of its state, the newest message's preview
 * and time, and the unread count. One button; it observes its own
 * conversation only, so a message elsewhere does not redraw it.
 */
export const ConversationRow = memo(function ConversationRow(props: ConversationRowProps) {
  // Inside the memo: a list drawn again for another row's sake draws neither this boundary nor the row.
  return (
    <RecordBoundary what="a conversation row" resetKey={props.name} fallback={() => <BadRow />}>
      <RowBody {...props} />
    </RecordBoundary>
  );
});

/** Stands in for a row that could not be drawn: the list around it goes on. */
function BadRow() {
  return (
    <li className="conversation-item bad-row" data-testid="bad-conversation">
      <span className="row-preview empty">This conversation cannot be shown</span>
    </li>
  );
}

function RowBody({ kind, id, name, localPeerId, selected, onSelect }: ConversationRowProps) {
  const api = useChatApi();
  const { message, opened } = useLatest(api, kind, id, localPeerId);
  const unread = useStore(api.messages, (s) => s.unread.get(id) ?? 0);
  const peer = kind === 'peer';
  const status = useStore(
    api.session,
    () => (peer ? { presence: api.getPeerPresence(id), bot: api.isBot(id) } : { presence: 'offline' as const, bot: false }),
    shallowEqual,
  );
  const contact = useStore(api.trust?.contacts ?? noContacts, (contacts: ContactSnapshot) => contactMarkOf(contacts, id));
  const warned = useStore(api.trust?.keys ?? noKeys, (keys: TrustSnapshot) => keys.keyWarnings.has(id));
  const choose = useCallback(() => onSelect(kind, id), [onSelect, kind, id]);

  const preview = message ? previewOf(message, { localPeerId, group: !peer, opened }) : '';
  const time = message ? rowTime(message.timestamp) : '';
  // The open conversation is being read: it shows no count.
  const count = selected ? 0 : unread;
  const presenceWord = peer && status.presence !== 'online' ? status.presence : null;

  return (
    <li
      className="conversation-item"
      data-testid="conversation"
      data-kind={kind}
      data-conversation-id={id}
      data-peer-id={peer ? id : undefined}
      data-presence={peer ? status.presence : undefined}
      data-contact={peer ? contact : undefined}
    >
      <button type="button" className="row conversation-row" aria-current={selected ? 'true' : undefined} onClick={choose}>
        {peer ? (
          <Avatar peerId={id} size={28} dot={status.presence} />
        ) : (
          <span className="group-mark conversation-mark" aria-hidden="true">
            #
          </span>
        )}
        <span className="row-body">
          <span className="row-top">
            <span className="row-title peer-name" data-testid="conversation-name">
              {name}
            </span>
            {status.bot && <BotMark />}
            {presenceWord && <span className="sr-only">{` (${presenceWord})`}</span>}
            {contact === 'requested' && (
              <span className="contact-mark row-flag" data-testid="contact-mark">
                requested
              </span>
            )}
            {warned && (
              <span className="contact-mark row-flag warn" data-testid="key-warning-mark" title="Encryption key has changed">
                key changed
              </span>
            )}
            {time && (
              <time className="row-time" data-testid="conversation-time" dateTime={message ? isoTime(message.timestamp) : undefined}>
                {time}
              </time>
            )}
          </span>
          <span className="row-bottom">
            <span className={`row-preview${message ? '' : ' empty'}`} data-testid="preview">
              {message ? preview : 'No messages yet'}
            </span>
            <UnreadBadge count={count} />
          </span>
        </span>
      </button>
      {peer && status.bot && contact === 'accepted' && <ShareBotId peerId={id} />}
    </li>
  );
}

function ShareBotId({ peerId }: { peerId: string }) {
  const [copied, flash] = useFlash();
  const copy = useCallback(() => void copyText(peerId).then(flash), [peerId, flash]);
  const title = copied ? 'Bot ID copied!' : 'Share bot ID';
  return (
    <button type="button" className="text-button row-side" title={title} aria-label={title} onClick={copy}>
      {copied ? 'Copied' : 'Share'}
    </button>
  );
}
