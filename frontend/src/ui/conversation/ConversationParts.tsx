import type { ChatMessage } from '../../messaging/messageStore';
import { Icon } from '../common/Icon';
import { clip } from './MessageRow';

/** "Replying to" the quoted sender and the start of the quoted text, with a way out. */
export function ReplyPreview({ name, text, onCancel }: { name: string; text: string; onCancel(): void }) {
  return (
    <div className="reply-preview" data-testid="reply-preview">
      <span className="reply-label">Replying to</span> <span className="quote-name">{name}</span>
      {': '}
      <span className="quote-text">{clip(text, 60)}</span>
      <button type="button" className="icon-button" aria-label="Cancel reply" title="Cancel reply" onClick={onCancel}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

export function OpenSidebarButton({ onOpen }: { onOpen(): void }) {
  return (
    <button type="button" className="icon-button open-sidebar" aria-label="Open sidebar" title="Open sidebar" onClick={onOpen}>
      <Icon name="expand" />
    </button>
  );
}

export function CloseConversationButton({ onClose }: { onClose(): void }) {
  return (
    <button type="button" className="icon-button" aria-label="Close conversation" title="Close conversation" onClick={onClose}>
      <Icon name="close" />
    </button>
  );
}

/** Asks before a destructive action: the question, then "Yes" and "No". */
export function ConfirmInline({ question, onYes, onNo }: { question: string; onYes(): void; onNo(): void }) {
  return (
    <span className="confirm-inline" role="group" aria-label={question}>
      <span>{question}</span>
      <button type="button" className="text-button danger" onClick={onYes}>
        Yes
      </button>
      <button type="button" className="text-button" onClick={onNo}>
        No
      </button>
    </span>
  );
}

export type ReplyTarget = ChatMessage | null;
