import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { ChatMessage, MessageReactions, MessageStatus } from '../../messaging/messageStore';
import { dayLabel, GROUPING_SPAN_MS, sameDay } from './dates';
import { BadRow, MessageRow, type MessageRowProps, type RowActions } from './MessageRow';
import { RecordBoundary } from './RecordBoundary';

/** Above this many messages only a window of rows is drawn. */
export const VIRTUALIZE_ABOVE = 200;
/** Rows drawn above and below the visible ones. */
export const OVERSCAN = 20;
export const MIN_ROW_HEIGHT = 24;
export const MAX_ROW_HEIGHT = 80;
/** Within this distance of the bottom the view counts as at the bottom. */
export const NEAR_BOTTOM_PX = 80;
export const HIGHLIGHT_MS = 2_000;

export interface MessageListProps {
  messages: readonly ChatMessage[];
  localPeerId: string;
  bodyOf(message: ChatMessage): string;
  /** A sealed message whose text is not open: its row shows `bodyOf` as a note. */
  unopened?(message: ChatMessage): boolean;
  nameOf(message: ChatMessage): string;
  statusOf(message: ChatMessage): MessageStatus | null;
  reactionsOf(messageId: string): MessageReactions | undefined;
  /** Redraws rows when reactions change. */
  reactionVersion: number;
  actions: RowActions;
  /** Called when the view is at the bottom on opening, on "Scroll to bottom" and when new content arrives there. */
  onReachBottom(): void;
  /** A message to scroll into the middle of the view and outline; `seq` repeats a jump. */
  jump: { id: string; seq: number } | null;
  empty: ReactNode;
  /** Drawn after the rows (the typing line). */
  footer?: ReactNode;
  /** Unread messages of the conversation: cleared at once while the view is at the bottom. */
  unread?: number;
}

interface View {
  top: number;
  height: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The rows to draw for a scroll position: the visible ones and OVERSCAN on each side. */
export function visibleWindow(count: number, view: View, rowHeight: number, pinnedToBottom: boolean): [number, number] {
  if (count <= VIRTUALIZE_ABOVE) return [0, count];
  const visible = Math.max(1, Math.ceil(view.height / rowHeight));
  if (pinnedToBottom) return [Math.max(0, count - visible - OVERSCAN), count];
  const first = Math.floor(view.top / rowHeight);
  const start = clamp(first - OVERSCAN, 0, count);
  const end = clamp(first + visible + OVERSCAN, start, count);
  return [start, end];
}

function scheduleFrame(run: () => void): () => void {
  if (typeof requestAnimationFrame === 'function') {
    const handle = requestAnimationFrame(run);
    return () => cancelAnimationFrame(handle);
  }
  const handle = setTimeout(run, 16);
  return () => clearTimeout(handle);
}

interface ListItemProps extends Omit<MessageRowProps, 'quote'> {
  index: number;
  /** The first message of its day: its separator's label ("Today", a weekday, a date), else null. */
  day: string | null;
  /** The replied-to message's sender and shown text, when it is loaded. */
  quoteName: string | null;
  quoteText: string;
}

/**
 * One row with its day separator. Memoized on plain values: a new message redraws its own
 * row, and the rows already drawn are passed over without their elements being compared.
 * A row that cannot be drawn shows as a bad record, drawn again when its message changes.
 */
const ListItem = memo(function ListItem({ index, day, quoteName, quoteText, ...row }: ListItemProps) {
  return (
    <div data-row={index} className="list-item">
      {day !== null && (
        <div className="day-separator" role="separator" data-testid="day-separator">
          <span>{day}</span>
        </div>
      )}
      <RecordBoundary what="message" resetKey={row.message} fallback={() => <BadRow message={row.message} own={row.own} actions={row.actions} />}>
        <MessageRow {...row} quote={quoteName === null ? null : { name: quoteName, text: quoteText }} />
      </RecordBoundary>
    </div>
  );
});

/**
 * The messages of a conversation, oldest first, with day separators. Long
 * conversations draw only a window of rows; spacers stand in for the rest.
 * Opens at the bottom, follows new content while at the bottom, and returns
 * there when the user's own new message arrives.
 */
export function MessageList(props: MessageListProps) {
  const { messages, localPeerId, onReachBottom, jump } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = useRef(48);
  const [view, setView] = useState<View>({ top: 0, height: 0 });
  const [pinned, setPinned] = useState(true);
  const [awayFromBottom, setAwayFromBottom] = useState(false);
  const [highlight, setHighlight] = useState<string | null>(null);
  const frame = useRef<(() => void) | null>(null);
  const lastId = useRef<string | undefined>(undefined);
  const reachBottom = useRef(onReachBottom);
  reachBottom.current = onReachBottom;

  const count = messages.length;
  // Read by the scroll handler, which is made once: the count of the latest render, not of the first.
  const latestCount = useRef(count);
  latestCount.current = count;
  const positions = useMemo(() => new Map(messages.map((m, i) => [m.id, i])), [messages]);
  const [start, end] = visibleWindow(count, view, rowHeight.current, pinned);

  const distanceFromBottom = (el: HTMLDivElement) => el.scrollHeight - el.scrollTop - el.clientHeight;

  const readScroll = useCallback(() => {
    frame.current = null;
    const el = scroller.current;
    if (!el) return;
    // eslint-disable-next-line react-hooks/immutability -- runs after render, when `measure` exists
    measure(el);
    const away = distanceFromBottom(el) > NEAR_BOTTOM_PX;
    setAwayFromBottom(away);
    setPinned(!away);
    setView((old) => (old.top === el.scrollTop && old.height === el.clientHeight ? old : { top: el.scrollTop, height: el.clientHeight }));
  }, []);

  const onScroll = () => {
    if (frame.current === null) frame.current = scheduleFrame(readScroll);
  };
  useEffect(() => () => frame.current?.(), []);

  // Row height estimate: the list's height over the message count, within bounds.
  const measure = (el: HTMLDivElement) => {
    const n = latestCount.current;
    if (n > 0 && el.scrollHeight > 0) rowHeight.current = clamp(el.scrollHeight / n, MIN_ROW_HEIGHT, MAX_ROW_HEIGHT);
  };

  // Opens at the bottom; follows new content at the bottom; the user's own new message always
  // brings the view down. New content moves the view, and counts as read, in the next frame,
  // before it is painted: reading the list's height here would lay the whole page out inside
  // the commit, and the read mark would draw the page again, ahead of everything else waiting
  // (the next message's text among it).
  const follow = useRef<(() => void) | null>(null);
  const followArrived = useRef(false);
  useEffect(() => () => follow.current?.(), []);
  useLayoutEffect(() => {
    const el = scroller.current;
    const newest = messages[messages.length - 1];
    const arrived = newest !== undefined && newest.id !== lastId.current;
    const first = lastId.current === undefined;
    lastId.current = newest?.id;
    if (!el) return;
    const ownArrival = arrived && !first && newest.senderPeerId === localPeerId;
    if (first || pinned || ownArrival) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- the view follows content measured after the render
      if (!pinned) setPinned(true);
      setAwayFromBottom(false);
      if (first) {
        el.scrollTop = el.scrollHeight;
        reachBottom.current();
      } else {
        followArrived.current ||= arrived;
        follow.current ??= scheduleFrame(() => {
          follow.current = null;
          el.scrollTop = el.scrollHeight;
          if (followArrived.current) reachBottom.current();
          followArrived.current = false;
        });
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages]);

  // Opening a conversation reads the size of the view once it is laid out.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) {
      measure(el);
      setView({ top: el.scrollTop, height: el.clientHeight });
    }
    if (count === 0) reachBottom.current();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Unread messages counted while the view is at the bottom are read at once.
  const unread = props.unread ?? 0;
  useEffect(() => {
    if (unread > 0 && pinned) reachBottom.current();
  }, [unread, pinned]);

  const scrollToBottom = () => {
    const el = scroller.current;
    if (!el) return;
    setPinned(true);
    setAwayFromBottom(false);
    if (typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
    else el.scrollTop = el.scrollHeight;
    reachBottom.current();
  };

  // A jump to a message: bring its row into the window, then centre and outline it.
  const pendingJump = useRef<string | null>(null);
  useEffect(() => {
    if (!jump) return;
    const index = positions.get(jump.id);
    if (index === undefined) return;
    const el = scroller.current;
    if (el && count > VIRTUALIZE_ABOVE) {
      const top = Math.max(0, index * rowHeight.current - el.clientHeight / 2);
      el.scrollTop = top;
      setPinned(false);
      setView({ top, height: el.clientHeight });
    }
    pendingJump.current = jump.id;
    setHighlight(jump.id);
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jump]);
  useLayoutEffect(() => {
    const id = pendingJump.current;
    if (id === null) return;
    const drawn = scroller.current?.querySelectorAll<HTMLElement>('[data-message-id]') ?? [];
    const row = [...drawn].find((el) => el.dataset.messageId === id);
    if (row) {
      pendingJump.current = null;
      if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'center' });
    }
  });

  const rows: ReactNode[] = [];
  for (let i = start; i < end; i += 1) {
    const m = messages[i]!;
    const previous = i > 0 ? messages[i - 1] : undefined;
    const newDay = previous === undefined || !sameDay(previous.timestamp, m.timestamp);
    const grouped =
      !newDay &&
      previous !== undefined &&
      previous.senderPeerId === m.senderPeerId &&
      m.timestamp - previous.timestamp < GROUPING_SPAN_MS &&
      !m.replyTo;
    const repliedAt = m.replyTo ? positions.get(m.replyTo) : undefined;
    const replied = repliedAt === undefined ? undefined : messages[repliedAt];
    rows.push(
      <ListItem
        key={m.id}
        index={i}
        day={newDay ? dayLabel(m.timestamp) : null}
        message={m}
        body={props.bodyOf(m)}
        unopened={props.unopened?.(m) ?? false}
        senderName={props.nameOf(m)}
        own={m.senderPeerId === localPeerId}
        grouped={grouped}
        status={props.statusOf(m)}
        reactions={props.reactionsOf(m.id)}
        localPeerId={localPeerId}
        quoteName={replied ? props.nameOf(replied) : null}
        quoteText={replied ? props.bodyOf(replied) : ''}
        highlighted={highlight === m.id}
        actions={props.actions}
      />,
    );
  }

  const estimate = rowHeight.current;
  return (
    <div className="message-list-wrap">
      <div className="message-list" ref={scroller} onScroll={onScroll} data-testid="message-list" tabIndex={0} aria-label="Messages">
        {count === 0 ? (
          props.empty
        ) : (
          <>
            {start > 0 && <div className="spacer" style={{ height: start * estimate }} aria-hidden="true" />}
            {rows}
            {end < count && <div className="spacer" style={{ height: (count - end) * estimate }} aria-hidden="true" />}
          </>
        )}
        {props.footer}
      </div>
      {awayFromBottom && (
        <button type="button" className="scroll-bottom" onClick={scrollToBottom}>
          Scroll to bottom
        </button>
      )}
    </div>
  );
}
