/** Small marks the sidebar's rows share. */

export function UnreadBadge({ count }: { count: number | undefined }) {
  if (!count) return null;
  return (
    <span className="badge" data-testid="unread" aria-label={`${count} unread`}>
      {count > 99 ? '99+' : count}
    </span>
  );
}

export function BotMark() {
  return (
    <span className="bot-mark" data-testid="bot-mark" title="bot">
      bot
    </span>
  );
}
