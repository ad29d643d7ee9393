import { act, cleanup, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeGroupApi } from '../groups/fakeGroupApi';
import { BOB, fakeChat, ME, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';
import { GroupConversation } from './GroupConversation';
import { OVERSCAN } from './MessageList';
import { recordScrolls } from '../testing/scrolls';

const GROUP = '01JGROUP0000000000000000AA';

function open(chat: FakeChat) {
  return renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
}

/** The unread line and the id of the row drawn right below it. */
function unreadLine(): { text: string | null; before: string | undefined } | null {
  const line = screen.queryByTestId('unread-line');
  if (!line) return null;
  return { text: line.textContent, before: line.parentElement!.querySelector<HTMLElement>('[data-message-id]')?.dataset.messageId };
}

describe('the unread line', () => {
  let scrolls: ReturnType<typeof recordScrolls>;
  beforeEach(() => (scrolls = recordScrolls()));
  afterEach(() => {
    scrolls.restore();
    cleanup();
  });

  it('stands above the first of the unread messages, counting only what others wrote, and the view opens there', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'read long ago' });
    chat.add({ id: seqId(2), body: 'first unread' });
    chat.add({ id: seqId(3), senderPeerId: ME, recipientPeerId: BOB, body: 'my answer in between' });
    chat.add({ id: seqId(4), body: 'second unread' });
    chat.add({ id: seqId(5), body: 'third unread' });
    for (let i = 0; i < 3; i += 1) chat.store.incrementUnread(BOB);
    open(chat);
    expect(unreadLine()).toEqual({ text: '3 unread messages', before: seqId(2) });
    const line = screen.getByTestId('unread-line');
    expect(scrolls.scrolled).toContainEqual({ el: line, block: 'start' });
    // Opening still reads the conversation: the count goes, the receipts leave.
    expect(chat.store.getSnapshot().unread.has(BOB)).toBe(false);
    expect(chat.ops.sendReadReceipts).toHaveBeenCalledWith(BOB);

    // The line stays while the view lives, where it was: a new message moves it nowhere.
    act(() => void chat.add({ id: seqId(6), body: 'arrived while open' }));
    expect(unreadLine()).toEqual({ text: '3 unread messages', before: seqId(2) });
  });

  it.each([
    { unread: 1, text: '1 unread message', before: seqId(3) },
    // More counted than the received messages held: the line stands above the first of them.
    { unread: 9, text: '2 unread messages', before: seqId(2) },
  ])('with $unread counted it reads "$text"', ({ unread, text, before }) => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: ME, recipientPeerId: BOB });
    chat.add({ id: seqId(2) });
    chat.add({ id: seqId(3) });
    for (let i = 0; i < unread; i += 1) chat.store.incrementUnread(BOB);
    open(chat);
    expect(unreadLine()).toEqual({ text, before });
  });

  it('is not drawn when nothing is unread, and the view opens at the bottom', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1) });
    chat.add({ id: seqId(2) });
    open(chat);
    expect(unreadLine()).toBeNull();
    expect(scrolls.scrolled).toEqual([]);
  });

  it('in a group conversation too', () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    chat.add({ id: seqId(1), recipientPeerId: GROUP, body: 'seen' });
    chat.add({ id: seqId(2), recipientPeerId: GROUP, body: 'new' });
    chat.store.incrementUnread(GROUP);
    const groups = fakeGroupApi([{ id: GROUP, name: 'team', members: [ME, BOB], hasKey: false }]);
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    expect(unreadLine()).toEqual({ text: '1 unread message', before: seqId(2) });
    expect(groups.sendGroupReadReceipts).toHaveBeenCalledWith(GROUP);
  });
});

describe('the unread line of a long conversation', () => {
  const COUNT = 2_000;
  let restore: Array<() => void> = [];
  let scrolls: ReturnType<typeof recordScrolls>;

  beforeEach(() => {
    // A 600 px high view; the rows report no height, so the estimate stays at its 24 px floor.
    for (const [prop, value] of [
      ['clientHeight', 600],
      ['scrollHeight', COUNT * 24],
    ] as const) {
      Object.defineProperty(HTMLElement.prototype, prop, {
        configurable: true,
        get(this: HTMLElement) {
          return this.dataset.testid === 'message-list' ? value : 0;
        },
      });
      restore.push(() => delete (HTMLElement.prototype as unknown as Record<string, unknown>)[prop]);
    }
    scrolls = recordScrolls();
  });
  afterEach(() => {
    scrolls.restore();
    cleanup();
    restore.forEach((r) => r());
    restore = [];
  });

  it('opens with the window at the first unread row, far above the bottom, and the line drawn', () => {
    const chat = fakeChat();
    for (let i = 0; i < COUNT; i += 1) chat.add({ id: seqId(i + 1) });
    const unread = 1_500;
    for (let i = 0; i < unread; i += 1) chat.store.incrementUnread(BOB);
    open(chat);
    const firstUnread = COUNT - unread;
    const drawn = [...document.querySelectorAll<HTMLElement>('[data-row]')].map((el) => Number(el.dataset.row));
    expect(drawn[0]).toBe(firstUnread - OVERSCAN);
    expect(drawn).toContain(firstUnread);
    expect(drawn).not.toContain(COUNT - 1);
    expect(unreadLine()).toEqual({ text: '1500 unread messages', before: seqId(firstUnread + 1) });
    expect(scrolls.scrolled.map((s) => s.el)).toContain(screen.getByTestId('unread-line'));
  });
});
