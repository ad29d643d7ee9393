import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { BOB, fakeChat, ME, NOW, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';
import { CLEAR_WAIT_MS } from './Composer';
import { OVERSCAN } from './MessageList';
import { ARRIVAL_HOLD_MS } from '../../messaging/messageStore';
import { FIRST_OPENED } from './useOpenedBodies';

function open(chat: FakeChat, name = 'bob') {
  return renderWith(
    chat,
    <DirectConversation peerId={BOB} peerName={name} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />,
  );
}

const rows = () => screen.queryAllByTestId('message');
const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!;

describe('direct conversation', () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('says so when there are no messages, and opening it clears the unread count and sends receipts', () => {
    const chat = fakeChat();
    chat.store.incrementUnread(BOB);
    open(chat);
    expect(screen.getByText('No messages yet. Say something.')).toBeTruthy();
    expect(chat.store.getSnapshot().unread.has(BOB)).toBe(false);
    expect(chat.ops.sendReadReceipts).toHaveBeenCalledWith(BOB);
  });

  it('draws what a former id of ours wrote, before a rotation, as our own', () => {
    const chat = fakeChat();
    const formerMe = `${'c'.repeat(58)}c33333`;
    chat.aliases.setFormerLocal([{ peerId: formerMe, x25519Public: 'd'.repeat(64) }]);
    chat.add({ id: seqId(1), senderPeerId: formerMe, senderName: 'old alice', recipientPeerId: BOB, body: 'from before' });
    chat.add({ id: seqId(2), senderPeerId: BOB, senderName: 'bob', recipientPeerId: formerMe, body: 'answer' });
    open(chat);
    expect(rowOf(seqId(1)).classList.contains('own')).toBe(true);
    expect(within(rowOf(seqId(1))).queryByText('old alice')).toBeNull();
    expect(rowOf(seqId(2)).classList.contains('own')).toBe(false);
  });

  it('shows each own message with its delivery mark and hover text', () => {
    const chat = fakeChat();
    for (let i = 1; i <= 5; i += 1) chat.add({ id: seqId(i), senderPeerId: ME, senderName: 'alice', recipientPeerId: BOB });
    chat.store.markSent(seqId(2));
    chat.store.markSent(seqId(3));
    chat.store.markDelivered([seqId(3)]);
    chat.store.markSent(seqId(4));
    chat.store.markRead([seqId(4)]);
    chat.store.markFailed(seqId(5));
    open(chat);
    const marks = screen.getAllByTestId('status').map((mark) => [mark.textContent, mark.getAttribute('title')]);
    expect(marks).toEqual([
      ['●', 'Queued — peer is offline'],
      ['✓', 'Sent to network'],
      ['✓✓', 'Delivered to peer'],
      ['✓✓', 'Read by recipient'],
      ['✗', 'Failed to send'],
    ]);
    expect(rowOf(seqId(1)).classList.contains('queued')).toBe(true);
    fireEvent.click(within(rowOf(seqId(5))).getByRole('button', { name: 'Retry sending message' }));
    expect(chat.ops.retryMessage).toHaveBeenCalledWith(BOB, seqId(5));
  });

  it.each([
    { when: 'the link is down', linked: false, key: false, title: 'Queued — peer is offline' },
    { when: 'the link is down, the key known', linked: false, key: true, title: 'Queued — peer is offline' },
    { when: 'the link is open and the key not verified (or disputed)', linked: true, key: false, title: 'Waiting for the key to be verified' },
    { when: 'the link is open and the key known (being handed over)', linked: true, key: true, title: 'Queued — peer is offline' },
  ])('a queued message says what it waits for when $when', ({ linked, key, title }) => {
    const chat = fakeChat({ connectedPeerIds: new Set(linked ? [BOB] : []) });
    if (key) chat.keys.set(BOB, 'f'.repeat(64));
    chat.add({ id: seqId(1), senderPeerId: ME, recipientPeerId: BOB });
    // Sealed before the dispute: it needs no key to travel, so it waits only for the link.
    chat.add({ id: seqId(2), senderPeerId: ME, recipientPeerId: BOB, body: 'ab'.repeat(20), encrypted: true });
    open(chat);
    const titleOf = (id: string) => within(rowOf(id)).getByTestId('status').getAttribute('title');
    expect(titleOf(seqId(1))).toBe(title);
    expect(titleOf(seqId(2))).toBe('Queued — peer is offline');
    expect(rowOf(seqId(1)).classList.contains('queued')).toBe(true);
  });

  it('a message waiting for the key says so until the key is acknowledged, then shows sent', () => {
    const chat = fakeChat({ connectedPeerIds: new Set([BOB]) });
    chat.add({ id: seqId(1), senderPeerId: ME, recipientPeerId: BOB });
    open(chat);
    const mark = () => screen.getByTestId('status');
    expect(mark().getAttribute('aria-label')).toBe('Waiting for the key to be verified');
    // Acknowledged: the key is in use (the version moves) and the message goes.
    chat.keys.set(BOB, 'f'.repeat(64));
    act(() => {
      chat.session.update((s) => ({ ...s, peerKeyVersion: s.peerKeyVersion + 1 }));
      chat.store.markSent(seqId(1));
    });
    expect(mark().getAttribute('aria-label')).toBe('Sent to network');
  });

  it('redraws a mark when the status changes', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: ME, recipientPeerId: BOB });
    chat.store.markSent(seqId(1));
    open(chat);
    expect(screen.getByTestId('status').getAttribute('title')).toBe('Sent to network');
    act(() => chat.store.markDelivered([seqId(1)]));
    expect(screen.getByTestId('status').getAttribute('title')).toBe('Delivered to peer');
  });

  it('renders hostile bodies and names as text and runs nothing', () => {
    const chat = fakeChat();
    const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
    chat.add({ id: seqId(1), body: hostile, senderName: '<b onmouseover=alert(1)>bob</b>' });
    chat.add({ id: seqId(2), body: '[click](javascript:alert(1)) and https://example.org/a.', replyTo: seqId(1) });
    const { container } = open(chat);
    expect(container.querySelector('img, script, b')).toBeNull();
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toBe(hostile);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => [a.getAttribute('href'), a.getAttribute('rel')])).toEqual([
      ['https://example.org/a', 'noopener noreferrer'],
    ]);
    expect(within(rowOf(seqId(2))).getByTestId('reply-quote').textContent).toBe(
      `<b onmouseover=alert(1)>bob</b>: ${hostile}`,
    );
  });

  it('names senders, marks edits, draws replies, reactions and day separators', () => {
    // Day separators are named from today's date: the test's today is the day of its messages.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    onTestFinished(() => void vi.useRealTimers());
    const chat = fakeChat();
    const yesterday = NOW - 86_400_000;
    chat.add({ id: seqId(1), body: 'first', timestamp: yesterday });
    chat.add({ id: seqId(2), body: 'second', timestamp: yesterday + 60_000 });
    chat.add({ id: seqId(3), body: 'answer', senderPeerId: ME, senderName: 'alice', recipientPeerId: BOB, replyTo: seqId(1) });
    chat.store.editMessage(seqId(2), 'second, fixed', false);
    chat.store.addReaction(seqId(1), '👍', BOB);
    chat.store.addReaction(seqId(1), '🎉', ME);
    open(chat);

    expect(screen.getAllByTestId('day-separator').map((s) => s.textContent)).toEqual(['Yesterday', 'Today']);
    expect(rowOf(seqId(2)).classList.contains('grouped')).toBe(true);
    // A grouped row keeps its name and time.
    expect(within(rowOf(seqId(2))).getByText('bob')).toBeTruthy();
    expect(within(rowOf(seqId(2))).getByText('(edited)')).toBeTruthy();
    expect(within(rowOf(seqId(3))).getByText('alice').classList.contains('own-name')).toBe(true);
    expect(within(rowOf(seqId(3))).getByTestId('reply-quote').textContent).toBe('bob: first');

    const thumbs = screen.getByRole('button', { name: '👍 reaction (1)' });
    expect(thumbs.getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: '🎉 reaction (1)' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(thumbs);
    expect(chat.ops.sendReaction).toHaveBeenCalledWith(BOB, seqId(1), '👍');
    act(() => void chat.store.addReaction(seqId(1), '👍', ME));
    expect(screen.getByRole('button', { name: '👍 reaction (2)' })).toBeTruthy();

    // A conversation left open past midnight names its days anew when it is next drawn.
    vi.setSystemTime(NOW + 86_400_000);
    act(() => void chat.add({ id: seqId(4), body: 'the next day', timestamp: NOW + 86_400_000 }));
    expect(screen.getAllByTestId('day-separator').map((s) => s.textContent)).toEqual([
      new Date(yesterday).toLocaleDateString(undefined, { weekday: 'long' }),
      'Yesterday',
      'Today',
    ]);
  });

  it('offers edit and delete only on own messages, react and reply on all', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1) });
    chat.add({ id: seqId(2), senderPeerId: ME, recipientPeerId: BOB, body: 'mine' });
    open(chat);
    const names = (id: string) => within(rowOf(id)).getAllByRole('button').map((b) => b.getAttribute('aria-label'));
    expect(names(seqId(1))).toEqual(['React to message', 'Reply to message']);
    expect(names(seqId(2))).toEqual(['React to message', 'Reply to message', 'Edit message', 'Delete message']);

    fireEvent.click(within(rowOf(seqId(1))).getByRole('button', { name: 'React to message' }));
    fireEvent.click(screen.getByRole('button', { name: 'React with 😂' }));
    expect(chat.ops.sendReaction).toHaveBeenCalledWith(BOB, seqId(1), '😂');
    expect(screen.queryByRole('button', { name: 'React with 😂' })).toBeNull();

    fireEvent.click(within(rowOf(seqId(2))).getByRole('button', { name: 'Edit message' }));
    const field = within(rowOf(seqId(2))).getByRole('textbox', { name: 'Edit message' });
    fireEvent.change(field, { target: { value: '  mine, edited ' } });
    fireEvent.click(within(rowOf(seqId(2))).getByRole('button', { name: 'Save' }));
    expect(chat.ops.sendEditMessage).toHaveBeenCalledWith(BOB, seqId(2), 'mine, edited');

    // Deleting waits for the time to take it back (the deletion's own tests follow it further).
    fireEvent.click(within(rowOf(seqId(2))).getByRole('button', { name: 'Delete message' }));
    expect(chat.ops.sendDeleteMessage).not.toHaveBeenCalled();
    expect(within(rowOf(seqId(2))).getByRole('button', { name: 'Undo' })).toBeTruthy();
  });

  it('edits a message of several lines in a field that keeps them: Enter saves, Shift+Enter breaks the line, Escape cancels', () => {
    const chat = fakeChat();
    const text = 'first line\nsecond line\nthird line';
    chat.add({ id: seqId(1), senderPeerId: ME, recipientPeerId: BOB, body: text });
    open(chat);
    expect(within(rowOf(seqId(1))).getByTestId('message-body').querySelectorAll('br')).toHaveLength(2);

    fireEvent.click(within(rowOf(seqId(1))).getByRole('button', { name: 'Edit message' }));
    const field = within(rowOf(seqId(1))).getByRole('textbox', { name: 'Edit message' }) as HTMLTextAreaElement;
    expect(field.tagName).toBe('TEXTAREA');
    expect(field.value).toBe(text);
    expect(document.activeElement).toBe(field);
    // Shift+Enter is the field's own line break: nothing is saved.
    fireEvent.keyDown(field, { key: 'Enter', shiftKey: true });
    expect(chat.ops.sendEditMessage).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: `${text}\nfourth line\n` } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(chat.ops.sendEditMessage).toHaveBeenCalledWith(BOB, seqId(1), `${text}\nfourth line`);
    expect(within(rowOf(seqId(1))).queryByRole('textbox', { name: 'Edit message' })).toBeNull();
    // The composer has the focus again.
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Message bob...' }));

    // Escape leaves the message as it was; so does a blank text.
    fireEvent.click(within(rowOf(seqId(1))).getByRole('button', { name: 'Edit message' }));
    const again = within(rowOf(seqId(1))).getByRole('textbox', { name: 'Edit message' });
    fireEvent.change(again, { target: { value: '  \n ' } });
    fireEvent.keyDown(again, { key: 'Enter' });
    fireEvent.keyDown(again, { key: 'Escape' });
    expect(within(rowOf(seqId(1))).queryByRole('textbox', { name: 'Edit message' })).toBeNull();
    expect(chat.ops.sendEditMessage).toHaveBeenCalledTimes(1);
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toBe('first linesecond linethird line');
  });

  it('reaches the row actions with the keyboard', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1) });
    open(chat);
    const react = within(rowOf(seqId(1))).getByRole('button', { name: 'React to message' });
    react.focus();
    expect(document.activeElement).toBe(react);
    // Actions are shown while focus is inside the row.
    expect(rowOf(seqId(1)).matches(':focus-within')).toBe(true);
    fireEvent.click(react);
    expect(react.getAttribute('aria-expanded')).toBe('true');
    const thumbs = screen.getByRole('button', { name: 'React with 👍' });
    thumbs.focus();
    fireEvent.keyDown(thumbs, { key: 'Escape' });
    expect(screen.queryByRole('group', { name: 'Reactions' })).toBeNull();
    expect(chat.ops.sendReaction).not.toHaveBeenCalled();
  });

  it('sends with Enter, breaks lines with Shift+Enter, replies and tells typing', async () => {
    vi.useFakeTimers();
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'x'.repeat(70) });
    open(chat);
    const box = screen.getByRole('textbox', { name: 'Message bob...' });

    fireEvent.click(within(rowOf(seqId(1))).getByRole('button', { name: 'Reply to message' }));
    expect(screen.getByTestId('reply-preview').textContent).toBe(`Replying to bob: ${'x'.repeat(60)}...`);

    fireEvent.change(box, { target: { value: 'hi' } });
    expect(chat.ops.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, true);
    act(() => vi.advanceTimersByTime(2_000));
    expect(chat.ops.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);

    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(chat.ops.sendChatMessage).not.toHaveBeenCalled();
    fireEvent.change(box, { target: { value: '  hello bob  ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(chat.ops.sendChatMessage).toHaveBeenCalledWith(BOB, 'hello bob', seqId(1));
    await act(async () => {});
    expect((box as HTMLTextAreaElement).value).toBe('');
    expect(screen.queryByTestId('reply-preview')).toBeNull();
    expect(chat.ops.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);
  });

  it('keeps the draft up until the message is handed over, at most a moment, and sends it once', async () => {
    vi.useFakeTimers();
    const chat = fakeChat();
    let handOver = () => {};
    chat.ops.sendChatMessage.mockImplementation(() => new Promise<null>((resolve) => (handOver = () => resolve(null))));
    open(chat);
    const box = screen.getByRole('textbox', { name: 'Message bob...' }) as HTMLTextAreaElement;

    fireEvent.change(box, { target: { value: 'first' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(chat.ops.sendChatMessage).toHaveBeenCalledTimes(1);
    // Nothing is drawn or told before the message leaves: the typing stop follows it.
    expect(box.value).toBe('first');
    expect(chat.ops.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, true);
    // Typed while it was being handed over: kept.
    fireEvent.change(box, { target: { value: 'first and' } });
    await act(async () => handOver());
    expect(box.value).toBe(' and');

    // A hand-over that never ends still clears the draft after a moment.
    fireEvent.change(box, { target: { value: 'second' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(box.value).toBe('second');
    act(() => vi.advanceTimersByTime(CLEAR_WAIT_MS));
    expect(box.value).toBe('');
    expect(chat.ops.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);
    expect(chat.ops.sendChatMessage).toHaveBeenCalledTimes(2);
  });

  it('sends nothing for blank drafts, sends 5 000 characters with a red counter', () => {
    const chat = fakeChat();
    open(chat);
    const box = screen.getByRole('textbox', { name: 'Message bob...' });
    fireEvent.change(box, { target: { value: '   ' } });
    expect(chat.ops.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(chat.ops.sendChatMessage).not.toHaveBeenCalled();

    fireEvent.change(box, { target: { value: 'y'.repeat(4_500) } });
    expect(screen.queryByTestId('char-counter')).toBeNull();
    fireEvent.change(box, { target: { value: 'y'.repeat(4_501) } });
    expect(screen.getByTestId('char-counter').className).toBe('char-counter');
    fireEvent.change(box, { target: { value: 'y'.repeat(5_000) } });
    expect(screen.getByTestId('char-counter').textContent).toBe('5000/5000');
    expect(screen.getByTestId('char-counter').className).toBe('char-counter over');
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(chat.ops.sendChatMessage).toHaveBeenCalledWith(BOB, 'y'.repeat(5_000), undefined);
  });

  it('shows the typing line while the peer types', () => {
    const chat = fakeChat();
    open(chat);
    expect(screen.queryByText('bob is typing...')).toBeNull();
    act(() => chat.typing.set(new Set([BOB])));
    expect(screen.getByText('bob is typing...')).toBeTruthy();
    act(() => chat.typing.set(new Set()));
    expect(screen.queryByText('bob is typing...')).toBeNull();
  });

  it('the typing line gives way to the sealed message in the same draw, not before it', async () => {
    const chat = fakeChat();
    chat.keys.set(BOB, 'f'.repeat(64));
    open(chat);
    act(() => chat.typing.set(new Set([BOB])));
    act(() => {
      chat.add({ id: seqId(1), body: 'c1', encrypted: true });
      chat.typing.set(new Set());
    });
    // Being opened: the message is not drawn yet, the line stays.
    expect(rowOf(seqId(1))).toBeNull();
    expect(screen.getByText('bob is typing...')).toBeTruthy();
    await act(async () => {});
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toBe('opened:c1');
    expect(screen.queryByText('bob is typing...')).toBeNull();
  });

  it('the typing line stays while the store opens an arrival it has not announced yet', async () => {
    const chat = fakeChat();
    chat.keys.set(BOB, 'f'.repeat(64));
    open(chat);
    act(() => chat.typing.set(new Set([BOB])));
    let answer!: (text: string) => void;
    const sealed = { id: seqId(1), senderPeerId: BOB, senderName: 'bob', recipientPeerId: ME, body: 'c1', timestamp: NOW, encrypted: true, messageType: 'text' };
    act(() => {
      chat.store.addOpening(sealed, new Promise((resolve) => (answer = resolve)));
      chat.typing.set(new Set());
    });
    expect(rowOf(seqId(1))).toBeNull();
    expect(screen.getByText('bob is typing...')).toBeTruthy();
    await act(async () => answer('hello'));
    expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toBe('hello');
    expect(screen.queryByText('bob is typing...')).toBeNull();
    // Opened by the store: the screen opened nothing itself.
    expect(chat.ops.decryptFromPeer).not.toHaveBeenCalled();
  });

  it('shows "encrypted" with a known key and opens sealed bodies with it, once each', async () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'c1', encrypted: true });
    chat.add({ id: seqId(2), body: 'c2', encrypted: true, senderPeerId: ME, recipientPeerId: BOB });
    open(chat);
    // Without the key: a note in place of each sealed body (never its sealed form), no "encrypted",
    // and no editing of an own message whose text is not open.
    expect(screen.queryByText('encrypted')).toBeNull();
    for (const id of [seqId(1), seqId(2)]) {
      expect(within(rowOf(id)).getByTestId('message-body').textContent).toBe('Encrypted message — it could not be opened');
    }
    expect(within(rowOf(seqId(2))).queryByRole('button', { name: 'Edit message' })).toBeNull();

    chat.keys.set(BOB, 'f'.repeat(64));
    act(() => chat.session.update((s) => ({ ...s, peerKeyVersion: s.peerKeyVersion + 1 })));
    await waitFor(() => expect(within(rowOf(seqId(1))).getByTestId('message-body').textContent).toBe('opened:c1'));
    expect(screen.getByText('encrypted')).toBeTruthy();
    expect(within(rowOf(seqId(2))).getByRole('button', { name: 'Edit message' })).toBeTruthy();
    expect(chat.ops.decryptFromPeer.mock.calls.map(([a]): unknown => a)).toEqual([
      { remoteX25519PublicHex: 'f'.repeat(64), remotePeerId: BOB, ciphertextHex: 'c2' },
      { remoteX25519PublicHex: 'f'.repeat(64), remotePeerId: BOB, ciphertextHex: 'c1' },
    ]);
    // A receipt changes the conversation but opens nothing again.
    act(() => chat.store.markSent(seqId(2)));
    await act(async () => new Promise((r) => setTimeout(r, 5)));
    expect(chat.ops.decryptFromPeer).toHaveBeenCalledTimes(2);
  });

  it('opens a sealed message that arrives at once, without waiting for an idle slice', async () => {
    vi.useFakeTimers();
    const chat = fakeChat();
    chat.keys.set(BOB, 'f'.repeat(64));
    const older = Array.from({ length: FIRST_OPENED + 10 }, (_, i) => chat.add({ id: seqId(i + 1), body: `c${i + 1}`, encrypted: true }));
    open(chat);
    // The newest bodies open at once, in one call; the older ones wait for idle time (a timer here, never run).
    await act(async () => {});
    expect(chat.ops.decryptFromPeer).toHaveBeenCalledTimes(FIRST_OPENED);
    expect(chat.db.callsOf('decrypt_batch')).toHaveLength(1);
    expect(within(rowOf(older.at(-1)!.id)).getByTestId('message-body').textContent).toBe(`opened:c${older.length}`);

    const next = seqId(older.length + 1);
    act(() => {
      const arrived = chat.add({ id: next, body: 'c-next', encrypted: true });
      // Asked for in the store's change notice, before the screen has drawn the new row.
      expect(chat.store.bodies.isOpening(arrived)).toBe(true);
    });
    // Drawn once, with its text: never in its sealed form first.
    expect(rowOf(next)).toBeNull();
    await act(async () => {});
    expect(within(rowOf(next)).getByTestId('message-body').textContent).toBe('opened:c-next');

    // An opening that does not answer holds the new row back only for a moment.
    chat.ops.decryptFromPeer.mockImplementationOnce(() => new Promise<string>(() => {}));
    const stuck = seqId(older.length + 2);
    act(() => {
      chat.add({ id: stuck, body: 'c-stuck', encrypted: true });
    });
    await act(async () => {});
    expect(rowOf(stuck)).toBeNull();
    act(() => vi.advanceTimersByTime(ARRIVAL_HOLD_MS));
    // Drawn with a note while its text is on its way, not in its sealed form.
    expect(within(rowOf(stuck)).getByTestId('message-body').textContent).toBe('Opening encrypted message…');

    // A burst (a history answer) looks at the conversation once, not once per message.
    const opens = vi.spyOn(chat.store.bodies, 'open');
    act(() => {
      for (let i = 100; i < 600; i += 1) chat.add({ id: seqId(i), body: `c${i}`, encrypted: true });
      expect(opens.mock.calls.length).toBeLessThanOrEqual(3);
    });
    await act(async () => {});
    expect(within(rowOf(seqId(599))).getByTestId('message-body').textContent).toBe('opened:c599');
    // None was opened twice.
    const opened = chat.ops.decryptFromPeer.mock.calls.map(([a]) => (a as { ciphertextHex: string }).ciphertextHex);
    expect(new Set(opened).size).toBe(opened.length);
  });
});

describe('long conversations', { timeout: 60_000 }, () => {
  const COUNT = 10_000;
  let restore: Array<() => void> = [];

  let total = COUNT;
  function stubLayout(prop: 'clientHeight' | 'scrollHeight', value: (el: HTMLElement) => number) {
    Object.defineProperty(HTMLElement.prototype, prop, {
      configurable: true,
      get(this: HTMLElement) {
        return this.dataset.testid === 'message-list' ? value(this) : 0;
      },
    });
    restore.push(() => delete (HTMLElement.prototype as unknown as Record<string, unknown>)[prop]);
  }

  beforeEach(() => {
    // A 600 px high view; the rows report no height, so the estimate stays at its 24 px floor.
    stubLayout('clientHeight', () => 600);
    stubLayout('scrollHeight', () => total * 24);
  });
  afterEach(() => {
    cleanup();
    total = COUNT;
    restore.forEach((r) => r());
    restore = [];
  });

  function drawnIndexes(): number[] {
    return [...document.querySelectorAll<HTMLElement>('[data-row]')].map((el) => Number(el.dataset.row));
  }

  async function scrollTo(top: number) {
    const list = screen.getByTestId('message-list');
    list.scrollTop = top;
    fireEvent.scroll(list);
    await waitFor(() => expect(drawnIndexes()[0]).toBe(Math.max(0, Math.floor(top / 24) - OVERSCAN)));
  }

  it('draws only the visible rows and 20 on each side, and scrolls to the top and back', async () => {
    const chat = fakeChat();
    for (let i = 0; i < COUNT; i += 1) chat.add({ id: seqId(i + 1), body: `m${i}`, timestamp: NOW - (COUNT - i) * 1000 });
    open(chat);
    const visible = 600 / 24;
    // Opens at the bottom: the newest row is drawn, with the rows above it.
    expect(drawnIndexes().at(-1)).toBe(COUNT - 1);
    expect(rows().length).toBeLessThanOrEqual(visible + 2 * OVERSCAN + 1);

    await scrollTo(0);
    expect(drawnIndexes()).toEqual(Array.from({ length: visible + OVERSCAN }, (_, i) => i));
    expect(screen.getByText('m0')).toBeTruthy();
    expect(screen.getByText('Scroll to bottom').tagName).toBe('BUTTON');

    await scrollTo(240_000 - 600);
    expect(drawnIndexes().at(-1)).toBe(COUNT - 1);
    expect(rows().length).toBe(visible + OVERSCAN);

    await scrollTo(120_000);
    const middle = drawnIndexes();
    expect(middle[0]).toBe(5_000 - OVERSCAN);
    expect(middle.length).toBe(visible + 2 * OVERSCAN);
  });

  it('a conversation that grows older rows while open keeps its row estimate from the current count', async () => {
    const chat = fakeChat();
    total = 1_000;
    for (let i = 0; i < 1_000; i += 1) chat.add({ id: seqId(COUNT - 1_000 + i + 1), body: `m${COUNT - 1_000 + i}` });
    open(chat);
    // The rest of the history arrives older than what is shown (the store reads it in pages).
    act(() => {
      for (let i = 0; i < COUNT - 1_000; i += 1) chat.add({ id: seqId(i + 1), body: `m${i}` });
    });
    total = COUNT;
    const list = screen.getByTestId('message-list');
    list.scrollTop = 240_000 - 600;
    fireEvent.scroll(list);
    // The scroll is read in the next frame.
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(drawnIndexes().at(-1)).toBe(COUNT - 1);
    expect(drawnIndexes()[0]).toBe(COUNT - 600 / 24 - OVERSCAN);
    expect(rows().length).toBe(600 / 24 + OVERSCAN);
  });

  it('stays put for a peer message while scrolled up, and returns to the bottom for an own message', async () => {
    const chat = fakeChat();
    total = 1_000;
    for (let i = 0; i < 1_000; i += 1) chat.add({ id: seqId(i + 1) });
    open(chat);
    const list = screen.getByTestId('message-list');
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await screen.findByText('Scroll to bottom', {}, { timeout: 10_000 });
    act(() => void chat.add({ id: seqId(2_000), body: 'from bob' }));
    expect(drawnIndexes()[0]).toBe(0);
    expect(list.scrollTop).toBe(0);
    expect(screen.queryByText('from bob')).toBeNull();
    act(() => void chat.add({ id: seqId(2_001), body: 'from me', senderPeerId: ME, recipientPeerId: BOB }));
    // The view moves in the next frame.
    await waitFor(() => expect(list.scrollTop).toBe(24_000));
    expect(screen.getByText('from me')).toBeTruthy();
    expect(screen.queryByText('Scroll to bottom')).toBeNull();
  });

  it('draws every row of a conversation of 200 messages', () => {
    const chat = fakeChat();
    for (let i = 0; i < 200; i += 1) chat.add({ id: seqId(i + 1) });
    open(chat);
    expect(rows().length).toBe(200);
  });

  it('"Scroll to bottom" returns to the newest row and marks the conversation read', async () => {
    const chat = fakeChat();
    total = 1_000;
    for (let i = 0; i < 1_000; i += 1) chat.add({ id: seqId(i + 1) });
    open(chat);
    chat.ops.sendReadReceipts.mockClear();
    const list = screen.getByTestId('message-list');
    list.scrollTop = 0;
    fireEvent.scroll(list);
    // Role queries are slow over many rows in this DOM: look the button up by its text.
    const button = await screen.findByText('Scroll to bottom', {}, { timeout: 10_000 });
    chat.store.incrementUnread(BOB);
    fireEvent.click(button);
    await waitFor(() => expect(drawnIndexes().at(-1)).toBe(999));
    expect(chat.ops.sendReadReceipts).toHaveBeenCalledWith(BOB);
    expect(chat.store.getSnapshot().unread.has(BOB)).toBe(false);
  });
});

describe('unread while open', () => {
  afterEach(cleanup);

  it('reads a message counted unread while the view is at the bottom', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1) });
    open(chat);
    chat.ops.sendReadReceipts.mockClear();
    act(() => {
      chat.add({ id: seqId(2) });
      chat.store.incrementUnread(BOB);
    });
    expect(chat.store.getSnapshot().unread.has(BOB)).toBe(false);
    expect(chat.ops.sendReadReceipts).toHaveBeenCalledWith(BOB);
    // An older message filed in the middle, counted unread, is read too.
    act(() => chat.store.incrementUnread(BOB));
    expect(chat.store.getSnapshot().unread.has(BOB)).toBe(false);
  });
});
