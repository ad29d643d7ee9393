import { memo, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Icon } from '../common/Icon';
import { FILE_OFFER, type ChatMessage, type MessageReactions, type MessageStatus } from '../../messaging/messageStore';
import { Avatar } from '../common/Avatar';
import { editedTitle, isoTime, timeLabel } from './dates';
import { EditForm } from './EditForm';
import { formatMessage } from './formatMessage';
import { FileCard } from '../transfer/FileCard';
import { isMenuKey } from './rowKeys';

export const REACTIONS = ['👍', '❤️', '😂', '😮', '😢', '🎉'] as const;

/** What a row can start; the conversation screen binds these to its peer or group. */
export interface RowActions {
  react(messageId: string, emoji: string): void;
  reply(message: ChatMessage): void;
  /** Opens the message's edit field (one message is edited at a time). */
  startEdit(messageId: string): void;
  /** Closes the edit field, saved or not. */
  endEdit(): void;
  edit(messageId: string, text: string): void;
  /** Asks to delete an own message: it can be taken back for a few seconds (`undoRemove`). */
  remove(messageId: string): void;
  undoRemove(messageId: string): void;
  /** Deletes a message here only (a record of someone else's that cannot be shown). */
  discard(messageId: string): void;
  retry(messageId: string): void;
}

/**
 * The delivery state a row shows: the store's status, or "waiting-key" for a
 * queued message whose peer is linked but whose key is not verified (or is
 * disputed), so it is not the link that holds the message back.
 */
export type RowStatus = MessageStatus | 'waiting-key';

export const STATUS_MARKS: Record<RowStatus, { mark: string; title: string }> = {
  read: { mark: '✓✓', title: 'Read by recipient' },
  delivered: { mark: '✓✓', title: 'Delivered to peer' },
  sent: { mark: '✓', title: 'Sent to network' },
  queued: { mark: '●', title: 'Queued — peer is offline' },
  'waiting-key': { mark: '●', title: 'Waiting for the key to be verified' },
  failed: { mark: '✗', title: 'Failed to send' },
};



export function clip(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

export interface MessageRowProps {
  message: ChatMessage;
  body: string;
  /** The body is a note standing in for a sealed text that is not open. */
  unopened?: boolean;
  senderName: string;
  own: boolean;
  /** Continues the previous row's sender within a few minutes: drawn compact. */
  grouped: boolean;
  status: RowStatus | null;
  reactions: MessageReactions | undefined;
  localPeerId: string;
  /** The message replied to, when loaded, with its sender's name and shown text. */
  quote: { name: string; text: string } | null;
  highlighted: boolean;
  /** The edit field is open on this message. */
  editing: boolean;
  actions: RowActions;
}



function MessageRowImpl({
  message,
  body,
  unopened = false,
  senderName,
  own,
  grouped,
  status,
  reactions,
  localPeerId,
  quote,
  highlighted,
  editing,
  actions,
}: MessageRowProps) {
  const [picking, setPicking] = useState(false);
  const row = useRef<HTMLElement>(null);
  const reactButton = useRef<HTMLButtonElement>(null);
  const picker = useRef<HTMLDivElement>(null);
  const isFileOffer = message.messageType === FILE_OFFER;

  // An opened picker takes the focus, so that Escape and the arrow keys reach it.
  useLayoutEffect(() => {
    if (picking) picker.current?.querySelector('button')?.focus();
  }, [picking]);
  const closePicker = () => {
    setPicking(false);
    reactButton.current?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key === 'Escape' && picking) {
      event.preventDefault();
      event.stopPropagation();
      closePicker();
    } else if (isMenuKey(event) && event.target === row.current) {
      // The row's actions, from the row itself: the first of them takes the focus.
      event.preventDefault();
      reactButton.current?.focus();
    }
  };

  const classes = ['message-row'];
  if (grouped) classes.push('grouped');
  if (own) classes.push('own');
  if (status === 'queued' || status === 'waiting-key') classes.push('queued');
  if (highlighted) classes.push('highlighted');

  return (
    <article
      ref={row}
      className={classes.join(' ')}
      data-testid="message"
      data-message-id={message.id}
      aria-label={`Message from ${senderName}`}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => {
        // The menu the context-menu key raises on the focused row: the row's own actions instead.
        if (event.target === row.current) event.preventDefault();
      }}
    >
      {quote && (
        <p className="reply-quote" data-testid="reply-quote">
          <span className="quote-name">{quote.name}</span>
          {': '}
          <span className="quote-text">{clip(quote.text, 80)}</span>
        </p>
      )}
      <div className="message-main">
        <span className="message-avatar">
          <Avatar peerId={message.senderPeerId} size={20} />
        </span>
        <div className="message-content">
          <header className="message-meta">
            <span className={own ? 'sender own-name' : 'sender'}>{senderName}</span>
            <time className="message-time" dateTime={isoTime(message.timestamp)}>
              {timeLabel(message.timestamp)}
            </time>
          </header>
          {editing ? (
            <EditForm
              initial={body}
              onSave={(text) => {
                actions.edit(message.id, text);
                actions.endEdit();
              }}
              onCancel={actions.endEdit}
            />
          ) : (
            <div className="message-body" data-testid="message-body">
              {isFileOffer ? (
                <FileCard message={message} own={own} />
              ) : unopened ? (
                <em className="unopened-body">{body}</em>
              ) : (
                formatMessage(body)
              )}
              {message.edited && (
                <span
                  className="edited-mark"
                  title={editedTitle(message.editedAt)}
                >
                  {' '}
                  (edited)
                </span>
              )}
            </div>
          )}
          {own && status && (
            <div className="message-status">
              <span
                className={`status-mark status-${status}`}
                data-testid="status"
                data-status={status}
                title={STATUS_MARKS[status].title}
                aria-label={STATUS_MARKS[status].title}
              >
                {STATUS_MARKS[status].mark}
              </span>
              {status === 'failed' && (
                <button type="button" className="text-button retry" onClick={() => actions.retry(message.id)}>
                  Retry sending message
                </button>
              )}
            </div>
          )}
          {reactions && reactions.size > 0 && (
            <div className="reactions">
              {[...reactions].map(([emoji, peers]) => (
                <button
                  type="button"
                  key={emoji}
                  className={peers.includes(localPeerId) ? 'reaction-chip mine' : 'reaction-chip'}
                  aria-label={`${emoji} reaction (${peers.length})`}
                  aria-pressed={peers.includes(localPeerId)}
                  onClick={() => actions.react(message.id, emoji)}
                >
                  <span aria-hidden="true">{emoji}</span> <span aria-hidden="true">{peers.length}</span>
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      <div className="row-actions">
        <button
          ref={reactButton}
          type="button"
          className="icon-button"
          aria-label="React to message"
          title="React to message"
          aria-expanded={picking}
          onClick={() => setPicking((p) => !p)}
        >
          <Icon name="smile" size={14} />
        </button>
        <button type="button" className="icon-button" aria-label="Reply to message" title="Reply to message" onClick={() => actions.reply(message)}>
          <Icon name="reply" size={14} />
        </button>
        {own && !isFileOffer && !unopened && (
          <button
            type="button"
            className="icon-button"
            aria-label="Edit message"
            title="Edit message"
            onClick={() => actions.startEdit(message.id)}
          >
            <Icon name="edit" size={14} />
          </button>
        )}
        {own && (
          <button type="button" className="icon-button danger" aria-label="Delete message" title="Delete message" onClick={() => actions.remove(message.id)}>
            <Icon name="trash" size={14} />
          </button>
        )}
      </div>
      {picking && (
        <div ref={picker} className="reaction-picker" role="group" aria-label="Reactions">
          {REACTIONS.map((emoji) => (
            <button
              type="button"
              key={emoji}
              className="icon-button"
              aria-label={`React with ${emoji}`}
              onClick={() => {
                actions.react(message.id, emoji);
                closePicker();
              }}
            >
              {emoji}
            </button>
          ))}
        </div>
      )}
    </article>
  );
}

export const MessageRow = memo(MessageRowImpl);

/**
 * What stands in for a row that could not be drawn: a small note the user
 * can still delete (an own message is deleted as usual, at the peer too;
 * anyone else's only here).
 */
export function BadRow({ message, own, actions }: { message: ChatMessage; own: boolean; actions: RowActions }) {
  const remove = () => (own ? actions.remove(message.id) : actions.discard(message.id));
  return (
    <article
      className="message-row bad-record"
      data-testid="message"
      data-message-id={message.id}
      aria-label="Message that could not be shown"
      tabIndex={-1}
    >
      <p className="bad-record-note">could not show this message</p>
      <button type="button" className="icon-button danger" aria-label="Delete message" title="Delete message" onClick={remove}>
        <Icon name="trash" size={14} />
      </button>
    </article>
  );
}
