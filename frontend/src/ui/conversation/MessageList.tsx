import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import type { ChatMessage, DeletedMark, MessageReactions } from '../../messaging/messageStore';
import { dayLabel, GROUPING_SPAN_MS, sameDay } from './dates';
import { DeletedRow } from './DeletedRow';
import { BadRow, MessageRow, type MessageRowProps, type RowActions, type RowStatus } from './MessageRow';
import { isMark, mergeMarks, unreadLabel } from './listEntries';
import { RecordBoundary } from './RecordBoundary';
import { walkRows } from './rowKeys';
import './conversation.css';

/** Above this many messages only a window of rows is drawn. */
export const VIRTUALIZE_ABOVE = 200;
/** Rows drawn above and below the visible ones. */
export const OVERSCAN = 20;
export const MIN_ROW_HEIGHT = 24;
export const MAX_ROW_HEIGHT = 80;
/** Within this distance of the bottom the view counts as at the bottom. */
export const NEAR_BOTTOM_PX = 80;
export const HIGHLIGHT_MS = 2_000;

/** A message to bring into view; `seq` repeats a jump, `highlight` (the default) outlines it for a moment. */
export interface ListJump {
  id: string;
  seq: number;
  highlight?: boolean;
}

/** Where the unread messages of an opened conversation start, and how many there were. */
export interface UnreadFrom {
  id: string;
  count: number;
}

export interface MessageListProps {
  messages: readonly ChatMessage[];
  /** Where deleted messages stood, drawn as "message deleted" between the others. */
  deleted?: readonly DeletedMark[];
  /** Own messages whose deletion can still be taken back: drawn deleted, with "Undo". */
  pendingDeletes?: ReadonlySet<string>;
  /** The message whose edit field is open. */
  editingId?: string | null;
  /** Draws "N unread messages" above the first unread one, and the view opens there. */
  unreadFrom?: UnreadFrom | null;
  localPeerId: string;
  /** Whether a sender is us: today's id, or a former one of ours after a rotation. */
  isOwnSender?(senderPeerId: string): boolean;
  bodyOf(message: ChatMessage): string;
  /** A sealed message whose text is not open: its row shows `bodyOf` as a note. */
  unopened?(message: ChatMessage): boolean;
  nameOf(message: ChatMessage): string;
  statusOf(message: ChatMessage): RowStatus | null;
  reactionsOf(messageId: string): MessageReactions | undefined;
  /** Redraws rows when reactions change. */
  reactionVersion: number;
  actions: RowActions;
  /** Called when the view is at the bottom on opening, on "Scroll to bottom" and when new content arrives there. */
  onReachBottom(): void;
  /** A message to scroll into the middle of the view (and outline); it waits until the message is drawn. */
  jump: ListJump | null;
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

/** Whether the view is further than NEAR_BOTTOM_PX above the bottom. */
function awayFromBottomOf(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight > NEAR_BOTTOM_PX;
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
  /** Drawn above the row: the first unread message's "N unread messages". */
  unreadLine: string | null;
  /** The replied-to message's sender and shown text, when it is loaded. */
  quoteName: string | null;
  quoteText: string;
}

function Separators({ day, unreadLine }: { day: string | null; unreadLine: string | null }) {
  return (
    <>
      {day !== null && (
        <div className="day-separator" role="separator" data-testid="day-separator">
          <span>{day}</span>
        </div>
      )}
      {unreadLine !== null && (
        <div className="day-separator unread-line" role="separator" data-testid="unread-line">
          <span>{unreadLine}</span>
        </div>
      )}
    </>
  );
}

/**
 * One row with its day separator. Memoized on plain values: a new message redraws its own
 * row, and the rows already drawn are passed over without their elements being compared.
 * A row that cannot be drawn shows as a bad record, drawn again when its message changes.
 */
const ListItem = memo(function ListItem({ index, day, unreadLine, quoteName, quoteText, ...row }: ListItemProps) {
  return (
    <div data-row={index} className="list-item">
      <Separators day={day} unreadLine={unreadLine} />
      <RecordBoundary what="message" resetKey={row.message} fallback={() => <BadRow message={row.message} own={row.own} actions={row.actions} />}>
        <MessageRow {...row} quote={quoteName === null ? null : { name: quoteName, text: quoteText }} />
      </RecordBoundary>
    </div>
  );
});

/**
 * A deleted message: while its deletion can be taken back, and after. The same item (by
 * type and key) in both, so that the row keeps the focus when "Undo" goes.
 */
const DeletedItem = memo(function DeletedItem(props: {
  index: number;
  id: string;
  day: string | null;
  unreadLine: string | null;
  pending: boolean;
  onUndo(id: string): void;
}) {
  return (
    <div data-row={props.index} className="list-item">
      <Separators day={props.day} unreadLine={props.unreadLine} />
      <DeletedRow id={props.id} pending={props.pending} onUndo={props.onUndo} />
    </div>
  );
});

/**
 * The messages of a conversation, oldest first, with day separators and the
 * marks of deleted messages. Long conversations draw only a window of rows;
 * spacers stand in for the rest. Opens at the first unread message (else at
 * the bottom), follows new content while at the bottom, and returns there
 * when the user's own new message arrives. The arrow keys walk the rows.
 */
export function MessageList(props: MessageListProps) {
  const { messages, localPeerId, onReachBottom, jump } = props;
  const isOwnSender = props.isOwnSender ?? ((senderPeerId: string) => senderPeerId === localPeerId);
  const pendingDeletes = props.pendingDeletes;
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = useRef(48);
  const [view, setView] = useState<View>({ top: 0, height: 0 });
  const [pinned, setPinned] = useState(true);
  const [awayFromBottom, setAwayFromBottom] = useState(false);
  const [highlight, setHighlight] = useState<{ id: string; seq: number } | null>(null);
  const frame = useRef<(() => void) | null>(null);
  const lastId = useRef<string | undefined>(undefined);
  const reachBottom = useRef(onReachBottom);
  reachBottom.current = onReachBottom;

  const entries = useMemo(() => mergeMarks(messages, props.deleted ?? []), [messages, props.deleted]);
  const count = entries.length;
  // Read by the scroll handler, which is made once: the count of the latest render, not of the first.
  const latestCount = useRef(count);
  latestCount.current = count;
  const positions = useMemo(() => new Map(entries.map((m, i) => [m.id, i])), [entries]);
  const [start, end] = visibleWindow(count, view, rowHeight.current, pinned);

  const readScroll = useCallback(() => {
    frame.current = null;
    const el = scroller.current;
    if (!el) return;
    // eslint-disable-next-line react-hooks/immutability -- runs after render, when `measure` exists
    measure(el);
    const away = awayFromBottomOf(el);
    setAwayFromBottom(away);
    setPinned(!away);
    setView((old) => (old.top === el.scrollTop && old.height === el.clientHeight ? old : { top: el.scrollTop, height: el.clientHeight }));
  }, []);

  const onScroll = () => {
    if (frame.current === null) frame.current = scheduleFrame(readScroll);
  };
  useEffect(() => () => frame.current?.(), []);

  // Row height estimate: the list's height over the row count, within bounds.
  const measure = (el: HTMLDivElement) => {
    const n = latestCount.current;
    if (n > 0 && el.scrollHeight > 0) rowHeight.current = clamp(el.scrollHeight / n, MIN_ROW_HEIGHT, MAX_ROW_HEIGHT);
  };

  /**
   * A place to bring into view once its row is drawn: a message (centred, or just into view)
   * or the unread line (at the top). With a long conversation the window moves there first.
   */
  const [target, setTarget] = useState<{ id: string; block: ScrollLogicalPosition; unreadLine: boolean } | null>(null);
  const moveWindowTo = (el: HTMLDivElement, index: number, block: ScrollLogicalPosition) => {
    if (count <= VIRTUALIZE_ABOVE) return;
    measure(el);
    const top = Math.max(0, index * rowHeight.current - (block === 'center' ? el.clientHeight / 2 : 0));
    el.scrollTop = top;
    setPinned(false);
    setView({ top, height: el.clientHeight });
  };

  // The unread line, fixed when the list opens: where the view opens, unless it opens at a jump.
  const unreadFrom = props.unreadFrom ?? null;
  const unreadAt = unreadFrom === null ? undefined : positions.get(unreadFrom.id);

  // Opens at the first unread message or at the bottom; follows new content at the bottom; the
  // user's own new message always brings the view down. New content moves the view, and counts
  // as read, in the next frame, before it is painted: reading the list's height here would lay
  // the whole page out inside the commit, and the read mark would draw the page again, ahead of
  // everything else waiting (the next message's text among it).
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
    if (first && jump === null && unreadAt !== undefined && unreadFrom !== null) {
      setTarget({ id: unreadFrom.id, block: 'start', unreadLine: true });
      moveWindowTo(el, unreadAt, 'start');
      reachBottom.current();
    } else if (first || pinned || ownArrival) {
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

  // A jump to a message: once the message is in the list, bring its row into the window, then
  // centre it (and outline it for a moment). A jump asked before its message is drawn waits.
  const jumped = useRef(0);
  useEffect(() => {
    if (!jump || jumped.current === jump.seq) return;
    const index = positions.get(jump.id);
    if (index === undefined) return;
    jumped.current = jump.seq;
    const el = scroller.current;
    const block: ScrollLogicalPosition = jump.highlight === false ? 'nearest' : 'center';
    if (el) moveWindowTo(el, index, block);
    setTarget({ id: jump.id, block, unreadLine: false });
    if (jump.highlight !== false) setHighlight({ id: jump.id, seq: jump.seq });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jump, positions]);
  useEffect(() => {
    if (highlight === null) return;
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight]);
  useLayoutEffect(() => {
    const wanted = target;
    const el = scroller.current;
    if (wanted === null || !el) return;
    const drawn = wanted.unreadLine
      ? el.querySelector<HTMLElement>('[data-testid="unread-line"]')
      : [...el.querySelectorAll<HTMLElement>('[data-message-id]')].find((row) => row.dataset.messageId === wanted.id);
    if (!drawn) return;
    setTarget(null);
    if (typeof drawn.scrollIntoView === 'function') drawn.scrollIntoView({ block: wanted.block });
    // Where that left the view, at once: the scroll handler reads it only in the next frame.
    const away = awayFromBottomOf(el);
    setAwayFromBottom(away);
    setPinned(!away);
  }, [target, start, end, entries]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (scroller.current) walkRows(scroller.current, event);
  };

  const rows: ReactNode[] = [];
  for (let i = start; i < end; i += 1) {
    const entry = entries[i]!;
    const previous = i > 0 ? entries[i - 1] : undefined;
    const newDay = previous === undefined || !sameDay(previous.timestamp, entry.timestamp);
    const day = newDay ? dayLabel(entry.timestamp) : null;
    const unreadLine = unreadFrom !== null && unreadFrom.id === entry.id ? unreadLabel(unreadFrom.count) : null;
    const pending = pendingDeletes?.has(entry.id) ?? false;
    if (isMark(entry) || pending) {
      rows.push(
        <DeletedItem
          key={entry.id}
          index={i}
          id={entry.id}
          day={day}
          unreadLine={unreadLine}
          pending={pending && !isMark(entry)}
          onUndo={props.actions.undoRemove}
        />,
      );
      continue;
    }
    const m = entry;
    const grouped =
      !newDay &&
      previous !== undefined &&
      !isMark(previous) &&
      previous.senderPeerId === m.senderPeerId &&
      m.timestamp - previous.timestamp < GROUPING_SPAN_MS &&
      !m.replyTo;
    const repliedAt = m.replyTo ? positions.get(m.replyTo) : undefined;
    const replied = repliedAt === undefined ? undefined : entries[repliedAt];
    const quoted = replied === undefined || isMark(replied) ? undefined : replied;
    rows.push(
      <ListItem
        key={m.id}
        index={i}
        day={day}
        unreadLine={unreadLine}
        message={m}
        body={props.bodyOf(m)}
        unopened={props.unopened?.(m) ?? false}
        senderName={props.nameOf(m)}
        own={isOwnSender(m.senderPeerId)}
        grouped={grouped}
        status={props.statusOf(m)}
        reactions={props.reactionsOf(m.id)}
        localPeerId={localPeerId}
        quoteName={quoted ? props.nameOf(quoted) : null}
        quoteText={quoted ? props.bodyOf(quoted) : ''}
        highlighted={highlight?.id === m.id}
        editing={props.editingId === m.id}
        actions={props.actions}
      />,
    );
  }

  const estimate = rowHeight.current;
  return (
    <div className="message-list-wrap">
      <div
        className="message-list"
        ref={scroller}
        onScroll={onScroll}
        onKeyDown={onKeyDown}
        data-testid="message-list"
        tabIndex={0}
        aria-label="Messages"
      >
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
