import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../../messaging/messageStore';
import { BOB, fakeChat, ME, NOW, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { dayLabel, NO_DAY, NO_TIME } from './dates';
import { DirectConversation } from './DirectConversation';
import { UNDO_DELETE_MS } from './pendingDeletions';

/** One past the latest time a date can hold: stored rows may carry it from before the envelope check refused it. */
const BEYOND_DATES = 8_640_000_000_000_001;

const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!;

function open(chat: FakeChat) {
  return renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
}

describe('a bad record shows as a bad record and nothing more', () => {
  beforeEach(() => {
    // React reports every fault it catches on the console; the faults here are the point.
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it('a stored row whose timestamp is no date opens with placeholders, after every reload', async () => {
    const chat = fakeChat();
    chat.db.seed([
      { ...row(seqId(1), 'before'), timestamp: NOW },
      { ...row(seqId(2), 'from the far future'), timestamp: BEYOND_DATES },
      { ...row(seqId(3), 'after'), timestamp: NOW },
    ]);
    await chat.store.loadMessages();
    open(chat);
    expect(within(rowOf(seqId(2))).getByTestId('message-body').textContent).toBe('from the far future');
    const time = rowOf(seqId(2)).querySelector('time')!;
    expect(time.textContent).toBe(NO_TIME);
    expect(time.hasAttribute('datetime')).toBe(false);
    expect(screen.getAllByTestId('day-separator').map((s) => s.textContent)).toEqual([dayLabel(NOW), NO_DAY, dayLabel(NOW)]);
    expect(within(rowOf(seqId(3))).getByTestId('message-body').textContent).toBe('after');
  });

  it.each<[string, number, Partial<ChatMessage>]>([
    ['NaN', Number.NaN, {}],
    ['infinite', Number.POSITIVE_INFINITY, {}],
    ['before every date', -BEYOND_DATES, {}],
    ['edited at no date', NOW, { edited: true, editedAt: BEYOND_DATES }],
  ])('a timestamp %s draws the row', (_label, timestamp, extra) => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'odd time', timestamp, ...extra });
    open(chat);
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toContain('odd time');
    expect(screen.queryByText('could not show this message')).toBeNull();
  });

  it('a row that cannot be drawn shows "could not show this message", the others draw, and it can be deleted here', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'fine before' });
    // A body that is no text: drawing it throws.
    chat.add({ id: seqId(2), body: null as unknown as string });
    chat.add({ id: seqId(3), body: 'fine after' });
    open(chat);
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toBe('fine before');
    expect(within(rowOf(seqId(3))).getByTestId('message-body').textContent).toBe('fine after');
    const bad = rowOf(seqId(2));
    expect(bad.textContent).toBe('could not show this message');

    fireEvent.click(within(bad).getByRole('button', { name: 'Delete message' }));
    expect(chat.store.has(seqId(2))).toBe(false);
    expect(chat.store.isDeleted(seqId(2))).toBe(true);
    // Someone else's message: deleted here only, nothing is sent; its place shows it was deleted.
    expect(chat.ops.sendDeleteMessage).not.toHaveBeenCalled();
    expect(rowOf(seqId(2)).dataset.testid).toBe('deleted-message');
    expect(screen.getAllByTestId('message')).toHaveLength(2);
  });

  it("an own row that cannot be drawn is deleted as usual, at the peer too; an edit that mends it draws it again", () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: ME, senderName: 'alice', recipientPeerId: BOB, body: null as unknown as string });
    open(chat);
    expect(rowOf(seqId(1)).textContent).toBe('could not show this message');
    act(() => void chat.store.editMessage(seqId(1), 'mended', false));
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toContain('mended');

    act(() => void chat.store.editMessage(seqId(1), null as unknown as string, false));
    vi.useFakeTimers();
    fireEvent.click(within(rowOf(seqId(1))).getByRole('button', { name: 'Delete message' }));
    act(() => vi.advanceTimersByTime(UNDO_DELETE_MS));
    vi.useRealTimers();
    expect(chat.ops.sendDeleteMessage).toHaveBeenCalledWith(BOB, seqId(1));
  });

  it('a conversation that cannot be drawn says so, can be closed, and the screen around it goes on', () => {
    const chat = fakeChat();
    chat.api.isBot = () => {
      throw new Error('bad presence record');
    };
    const onClose = vi.fn();
    renderWith(
      chat,
      <>
        <nav aria-label="Sidebar">still here</nav>
        <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={onClose} />
      </>,
    );
    expect(screen.getByRole('alert').textContent).toContain('could not show this conversation');
    expect(screen.getByRole('navigation', { name: 'Sidebar' }).textContent).toBe('still here');
    fireEvent.click(screen.getByRole('button', { name: 'Close conversation' }));
    expect(onClose).toHaveBeenCalledTimes(1);

    chat.api.isBot = () => false;
    fireEvent.click(screen.getByRole('button', { name: 'try again' }));
    expect(screen.getByText('No messages yet. Say something.')).toBeTruthy();
  });
});

function row(id: string, body: string) {
  return {
    id,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ME,
    body,
    timestamp: NOW,
    encrypted: false,
    messageType: 'text',
    replyTo: '',
    expiresAt: 0,
    edited: false,
    editedAt: 0,
    deliveryStatus: 0,
  };
}
