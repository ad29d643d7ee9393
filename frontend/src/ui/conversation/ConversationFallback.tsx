import { CloseConversationButton } from './ConversationParts';

/** What stands in for a conversation that could not be drawn: the other conversations and the sidebar go on. */
export function ConversationFallback({ name, onRetry, onClose }: { name: string; onRetry(): void; onClose(): void }) {
  return (
    <section className="conversation conversation-fallback" aria-label={`Conversation with ${name}`}>
      <header className="conversation-header">
        <div className="header-title">
          <h2 className="peer-title">{name}</h2>
        </div>
        <div className="header-actions">
          <CloseConversationButton onClose={onClose} />
        </div>
      </header>
      <div className="error-boundary" role="alert">
        <p>could not show this conversation</p>
        <button type="button" onClick={onRetry}>
          try again
        </button>
      </div>
    </section>
  );
}
