import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeGroupApi } from '../groups/fakeGroupApi';
import { BOB, fakeChat, ME, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';
import { GroupConversation } from './GroupConversation';

const GROUP = '01JGROUP0000000000000000AA';

const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!;
const composer = () => screen.getByRole('textbox', { name: /^Message / }) as HTMLTextAreaElement;
const editField = () => screen.queryByRole('textbox', { name: 'Edit message' });
const key = (el: Element, name: string, extra: Record<string, unknown> = {}) => fireEvent.keyDown(el, { key: name, ...extra });

function open(chat: FakeChat) {
  return renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
}

/** bob, then alice's own text, bob, alice's file offer: the last own text is seqId(2). */
function mixedConversation(): FakeChat {
  const chat = fakeChat();
  chat.add({ id: seqId(1), body: 'from bob' });
  chat.add({ id: seqId(2), senderPeerId: ME, recipientPeerId: BOB, body: 'my last text' });
  chat.add({ id: seqId(3), body: 'bob again' });
  chat.add({
    id: seqId(4),
    senderPeerId: ME,
    recipientPeerId: BOB,
    messageType: 'file-offer',
    body: JSON.stringify({ fileId: 'f', fileName: 'a.txt', fileSize: 1 }),
  });
  return chat;
}

describe('the conversation from the keyboard', () => {
  afterEach(cleanup);

  it('opening a conversation puts the focus in the composer, a group one too', () => {
    open(fakeChat());
    expect(document.activeElement).toBe(composer());
    cleanup();
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    const groups = fakeGroupApi([{ id: GROUP, name: 'team', members: [ME, BOB], hasKey: false }]);
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    expect(document.activeElement).toBe(composer());
  });

  it('Arrow-Up in the empty composer edits the last own text; with a draft it moves the caret as usual', () => {
    const chat = mixedConversation();
    open(chat);
    fireEvent.change(composer(), { target: { value: 'a draft' } });
    expect(key(composer(), 'ArrowUp')).toBe(true);
    expect(editField()).toBeNull();

    fireEvent.change(composer(), { target: { value: '' } });
    // Handled: the caret does not move as well.
    expect(key(composer(), 'ArrowUp')).toBe(false);
    const field = within(rowOf(seqId(2))).getByRole('textbox', { name: 'Edit message' }) as HTMLTextAreaElement;
    expect(field.value).toBe('my last text');
    expect(document.activeElement).toBe(field);
    // Arrows inside the field are its own.
    expect(key(field, 'ArrowUp')).toBe(true);
    expect(document.activeElement).toBe(field);
  });

  it.each([
    ['no own text', [{ id: seqId(1) }]],
    // Sealed, and no key to open it: its text cannot be edited, nor an older one in its place.
    [
      'the last own text not open',
      [
        { id: seqId(1), senderPeerId: ME, recipientPeerId: BOB, body: 'older own text' },
        { id: seqId(2), senderPeerId: ME, recipientPeerId: BOB, body: 'ab'.repeat(20), encrypted: true },
      ],
    ],
  ])('Arrow-Up with %s to edit does nothing', (_label, messages) => {
    const chat = fakeChat();
    for (const m of messages) chat.add(m);
    open(chat);
    expect(key(composer(), 'ArrowUp')).toBe(true);
    expect(editField()).toBeNull();
  });

  it('Escape closes the innermost thing open: the edit field, then the reaction picker, then the reply bar', () => {
    const chat = mixedConversation();
    open(chat);
    fireEvent.click(within(rowOf(seqId(1))).getByRole('button', { name: 'Reply to message' }));
    fireEvent.click(within(rowOf(seqId(3))).getByRole('button', { name: 'React to message' }));
    // The picker takes the focus.
    const thumbs = screen.getByRole('button', { name: 'React with 👍' });
    expect(document.activeElement).toBe(thumbs);
    fireEvent.click(within(rowOf(seqId(2))).getByRole('button', { name: 'Edit message' }));

    key(editField()!, 'Escape');
    expect(editField()).toBeNull();
    expect(screen.getByRole('group', { name: 'Reactions' })).toBeTruthy();
    expect(screen.getByTestId('reply-preview')).toBeTruthy();

    key(screen.getByRole('button', { name: 'React with 👍' }), 'Escape');
    expect(screen.queryByRole('group', { name: 'Reactions' })).toBeNull();
    // The focus returns to the button that opened it.
    expect(document.activeElement).toBe(within(rowOf(seqId(3))).getByRole('button', { name: 'React to message' }));
    expect(screen.getByTestId('reply-preview')).toBeTruthy();

    // The search bar's Escape closes the search only.
    fireEvent.click(screen.getByRole('button', { name: 'Search messages' }));
    key(screen.getByRole('searchbox'), 'Escape');
    expect(screen.queryByRole('searchbox')).toBeNull();
    expect(screen.getByTestId('reply-preview')).toBeTruthy();

    key(composer(), 'Escape');
    expect(screen.queryByTestId('reply-preview')).toBeNull();
    expect(document.activeElement).toBe(composer());
    expect(chat.ops.sendReaction).not.toHaveBeenCalled();
    expect(chat.ops.sendEditMessage).not.toHaveBeenCalled();
  });

  it('the arrow keys walk the rows from the list, deleted ones included, and leave fields and buttons alone', () => {
    const chat = mixedConversation();
    chat.store.deleteMessage(seqId(3));
    open(chat);
    const list = screen.getByTestId('message-list');
    list.focus();
    key(list, 'ArrowUp');
    expect(document.activeElement).toBe(rowOf(seqId(4)));
    key(document.activeElement!, 'ArrowUp');
    expect(document.activeElement).toBe(rowOf(seqId(3)));
    expect(rowOf(seqId(3)).dataset.testid).toBe('deleted-message');
    key(document.activeElement!, 'ArrowUp');
    key(document.activeElement!, 'ArrowUp');
    key(document.activeElement!, 'ArrowUp');
    // The oldest row stays focused at the top.
    expect(document.activeElement).toBe(rowOf(seqId(1)));
    key(document.activeElement!, 'ArrowDown');
    expect(document.activeElement).toBe(rowOf(seqId(2)));

    // From a button inside a row the keys do nothing of ours.
    const reply = within(rowOf(seqId(2))).getByRole('button', { name: 'Reply to message' });
    reply.focus();
    expect(key(reply, 'ArrowDown')).toBe(true);
    expect(document.activeElement).toBe(reply);
  });

  it("a row's actions are reached with the context-menu key (or Shift+F10): the first takes the focus and all are shown", () => {
    const chat = mixedConversation();
    open(chat);
    for (const press of [{ key: 'ContextMenu' }, { key: 'F10', shiftKey: true }]) {
      const row = rowOf(seqId(2));
      row.focus();
      expect(fireEvent.keyDown(row, press)).toBe(false);
      const react = within(row).getByRole('button', { name: 'React to message' });
      expect(document.activeElement).toBe(react);
      // Shown while the focus is inside the row, so Tab goes on to Reply, Edit and Delete.
      expect(row.matches(':focus-within')).toBe(true);
      expect(within(row).getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual([
        'React to message',
        'Reply to message',
        'Edit message',
        'Delete message',
      ]);
    }
    // The menu the key raises on the row is its actions, not the page's.
    const row = rowOf(seqId(2));
    expect(fireEvent.contextMenu(row)).toBe(false);
    // A right click on the text keeps the page's menu (copying a word).
    expect(fireEvent.contextMenu(within(row).getByTestId('message-body'))).toBe(true);
  });
});
