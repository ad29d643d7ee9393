import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeGroupApi } from '../groups/fakeGroupApi';
import { BOB, fakeChat, ME, NOW, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';
import { GroupConversation } from './GroupConversation';
import { pendingDeletionsOf, UNDO_DELETE_MS } from './pendingDeletions';

const GROUP = '01JGROUP0000000000000000AA';

const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!;
/** What the list shows, top to bottom: each message's body, or "message deleted" (with "Undo" while it can be taken back). */
const shownRows = () =>
  [...document.querySelectorAll<HTMLElement>('[data-testid="message"], [data-testid="deleted-message"]')].map((el) =>
    el.dataset.testid === 'deleted-message' ? el.textContent : within(el).getByTestId('message-body').textContent,
  );

/** A conversation whose delete operation deletes in the store, as the session's does. */
function conversationWithMine(): FakeChat {
  const chat = fakeChat();
  chat.ops.sendDeleteMessage.mockImplementation((_peer: string, id: string) => chat.store.deleteMessage(id));
  chat.add({ id: seqId(1), body: 'before', timestamp: NOW - 3 });
  chat.add({ id: seqId(2), senderPeerId: ME, recipientPeerId: BOB, body: 'mine', timestamp: NOW - 2 });
  chat.add({ id: seqId(3), body: 'after', timestamp: NOW - 1 });
  return chat;
}

function open(chat: FakeChat) {
  return renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
}

/** Presses a row's delete button, as a click or Enter on it does (the button has the focus). */
function deleteOwn(id: string) {
  const button = within(rowOf(id)).getByRole('button', { name: 'Delete message' });
  button.focus();
  fireEvent.click(button);
}

describe('deleting a message', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it(`can be taken back for ${UNDO_DELETE_MS} ms: nothing is deleted or sent, and "Undo" brings the message back`, () => {
    const chat = conversationWithMine();
    open(chat);
    deleteOwn(seqId(2));
    expect(shownRows()).toEqual(['before', 'message deletedUndo', 'after']);
    // The focus, on the delete button that went, moves to "Undo".
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Undo' }));
    act(() => vi.advanceTimersByTime(UNDO_DELETE_MS - 1));
    expect(chat.ops.sendDeleteMessage).not.toHaveBeenCalled();
    expect(chat.store.has(seqId(2))).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(shownRows()).toEqual(['before', 'mine', 'after']);
    act(() => vi.advanceTimersByTime(2 * UNDO_DELETE_MS));
    expect(chat.ops.sendDeleteMessage).not.toHaveBeenCalled();
  });

  it('is made once the time is over, and a "message deleted" mark stays in its place', () => {
    const chat = conversationWithMine();
    open(chat);
    deleteOwn(seqId(2));
    act(() => vi.advanceTimersByTime(UNDO_DELETE_MS));
    expect(chat.ops.sendDeleteMessage).toHaveBeenCalledTimes(1);
    expect(chat.ops.sendDeleteMessage).toHaveBeenCalledWith(BOB, seqId(2));
    expect(chat.store.isDeleted(seqId(2))).toBe(true);
    expect(shownRows()).toEqual(['before', 'message deleted', 'after']);
    // "Undo" went with the time; the focus stays on the row.
    expect(document.activeElement).toBe(rowOf(seqId(2)));
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  it('is made even when the conversation is closed before the time is over, and when the page goes away', () => {
    const chat = conversationWithMine();
    chat.add({ id: seqId(4), senderPeerId: ME, recipientPeerId: BOB, body: 'mine too', timestamp: NOW });
    const view = open(chat);
    deleteOwn(seqId(2));
    view.unmount();
    act(() => vi.advanceTimersByTime(UNDO_DELETE_MS));
    expect(chat.ops.sendDeleteMessage).toHaveBeenCalledWith(BOB, seqId(2));

    open(chat);
    deleteOwn(seqId(4));
    expect(pendingDeletionsOf(chat.api).getSnapshot().has(seqId(4))).toBe(true);
    act(() => void window.dispatchEvent(new Event('pagehide')));
    expect(chat.ops.sendDeleteMessage).toHaveBeenLastCalledWith(BOB, seqId(4));
    expect(chat.ops.sendDeleteMessage).toHaveBeenCalledTimes(2);
  });

  it("the peer's deletion leaves the same mark in its place, without Undo", () => {
    const chat = conversationWithMine();
    open(chat);
    act(() => void chat.store.deleteMessage(seqId(1)));
    expect(shownRows()).toEqual(['message deleted', 'mine', 'after']);
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  it('a group message is deleted the same way, told to the group once the time is over', () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    const groups = fakeGroupApi([{ id: GROUP, name: 'team', members: [ME, BOB], hasKey: false }]);
    groups.sendGroupDeleteMessage.mockImplementation((_group: string, id: string) => void chat.store.deleteMessage(id));
    chat.add({ id: seqId(1), senderPeerId: ME, recipientPeerId: GROUP, body: 'to the team' });
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    deleteOwn(seqId(1));
    expect(shownRows()).toEqual(['message deletedUndo']);
    expect(groups.sendGroupDeleteMessage).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(UNDO_DELETE_MS));
    expect(groups.sendGroupDeleteMessage).toHaveBeenCalledWith(GROUP, seqId(1));
    expect(shownRows()).toEqual(['message deleted']);
  });

  it('the marks kept by the store are drawn when the conversation opens, also after a reload', async () => {
    const chat = conversationWithMine();
    chat.store.deleteMessage(seqId(2));
    await act(async () => {});
    // A fresh page over the same database: the store loads the marks with the history.
    const next = fakeChat();
    for (const [id, row] of chat.db.rows) next.db.rows.set(id, row);
    for (const [key, value] of chat.db.settings) next.db.settings.set(key, value);
    await act(async () => next.store.loadMessages());
    open(next);
    expect(shownRows()).toEqual(['before', 'message deleted', 'after']);
  });
});
