import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../../messaging/messageStore';
import type { HoldSnapshot } from '../../messaging/strangerHold';
import { createSnapshotStore } from '../../services/eventStore';
import { STORAGE_KEYS } from '../../services/storageKeys';
import type { GroupInfo } from '../chat/chatApi';
import { fakeGroupApi } from '../groups/fakeGroupApi';
import { BOB, CAROL, fakeChat, ME, NOW, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { fakeTrust } from '../trust/testing/fakeTrust';
import { MainLayout } from '../layout/MainLayout';
import { BlockedPeersSection } from './BlockedPeersSection';
import { Sidebar, type Selection } from './Sidebar';

const DAVE = `${'d'.repeat(58)}d44444`;
const ERIN = `${'e'.repeat(58)}e55555`;
const FRANK = `${'f'.repeat(58)}f66666`;
const GINA = `${'0'.repeat(58)}066666`;
const GROUP = '01JGROUP0000000000000000AA';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const peer = (peerId: string, displayName: string) => ({ peerId, displayName, fingerprint: peerId.slice(-6) });
const group = (fields: Partial<GroupInfo> = {}): GroupInfo => ({ id: GROUP, name: 'crew', members: [ME, BOB, CAROL], hasKey: true, ...fields });

function drawSidebar(chat: FakeChat, selection: Selection = null, onSelect = { peer: vi.fn(), group: vi.fn() }) {
  const noop = () => {};
  const view = renderWith(
    chat,
    <Sidebar selection={selection} onSelectPeer={onSelect.peer} onSelectGroup={onSelect.group} onOpenSettings={noop} onCollapse={noop} />,
  );
  return { ...view, onSelect };
}

const conversationRows = () => screen.queryAllByTestId('conversation');
const rowOf = (id: string) => conversationRows().find((row) => row.dataset.conversationId === id)!;
const namesInOrder = () => conversationRows().map((row) => within(row).getByTestId('conversation-name').textContent);
const previewOf = (id: string) => within(rowOf(id)).getByTestId('preview').textContent;
const badgeOf = (id: string) => within(rowOf(id)).queryByTestId('unread')?.textContent ?? null;

describe('the conversation list', () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it('lists each person and group once, newest activity first; requesters and present strangers in their own sections', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob'), peer(FRANK, 'frank'), peer(ME, 'alice')] });
    const trust = fakeTrust(chat);
    const groups = fakeGroupApi([group()]);
    chat.api.groups = groups;
    chat.knownGroups.add(GROUP);
    trust.setContacts([
      { peerId: BOB, status: 'accepted', direction: 'outgoing', displayName: 'bob' },
      { peerId: DAVE, status: 'accepted', direction: 'incoming', displayName: 'dave', addedAt: NOW - 3_000 },
      { peerId: ERIN, status: 'pending', direction: 'incoming', displayName: 'erin' },
      { peerId: GINA, status: 'pending', direction: 'outgoing', displayName: 'gina', addedAt: NOW - 10_000 },
    ]);
    chat.add({ id: seqId(1), senderPeerId: BOB, timestamp: NOW - 9_000 });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol', timestamp: NOW - 5_000 });
    chat.add({ id: seqId(3), senderPeerId: CAROL, recipientPeerId: GROUP, senderName: 'carol', timestamp: NOW - 2_000 });
    chat.add({ id: seqId(4), senderPeerId: ME, recipientPeerId: BOB, timestamp: NOW - 1_000 });
    chat.add({ id: seqId(5), senderPeerId: ERIN, senderName: 'erin', timestamp: NOW });
    // Our own message to the group is filed under the group's id too; a note to self is nobody's row.
    chat.add({ id: seqId(6), senderPeerId: ME, recipientPeerId: GROUP, timestamp: NOW - 2_500 });
    chat.add({ id: seqId(7), senderPeerId: ME, recipientPeerId: ME, timestamp: NOW });
    drawSidebar(chat);

    expect(namesInOrder()).toEqual(['bob', 'crew', 'dave', 'carol', 'gina']);
    const ids = conversationRows().map((row) => row.dataset.conversationId);
    expect(new Set(ids).size).toBe(ids.length);
    expect(rowOf(GROUP).dataset.kind).toBe('group');
    expect(rowOf(GINA).dataset.contact).toBe('requested');
    expect(within(rowOf(GINA)).getByTestId('contact-mark').textContent).toBe('requested');
    expect(rowOf(DAVE).dataset.contact).toBe('accepted');

    const requests = screen.getByRole('region', { name: 'contact requests' });
    expect(within(requests).getAllByTestId('contact-request').map((r) => r.dataset.peerId)).toEqual([ERIN]);
    const strangers = screen.getByRole('region', { name: 'others online' });
    expect(within(strangers).getAllByTestId('stranger').map((r) => r.dataset.peerId)).toEqual([FRANK]);
    // The network still lists who the server lists; the conversation list is where a person is listed once.
    const network = screen.getByRole('region', { name: 'Network' });
    expect(within(network).getAllByTestId('peer').map((r) => r.dataset.peerId)).toEqual([BOB, FRANK, ME]);
  });

  it('a new message in one conversation redraws that row and the order, not the other rows', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: BOB, timestamp: NOW - 3_000 });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol', timestamp: NOW - 2_000 });
    chat.add({ id: seqId(3), senderPeerId: DAVE, senderName: 'dave', timestamp: NOW - 1_000 });
    drawSidebar(chat);
    expect(namesInOrder()).toEqual(['dave', 'carol', 'bob']);

    // A row reads its newest message on each of its draws: who asks, and for whom, shows which rows drew.
    const reads = vi.spyOn(chat.store, 'latestDirectMessage');
    act(() => void chat.add({ id: seqId(4), senderPeerId: BOB, body: 'news', timestamp: NOW }));
    expect(namesInOrder()).toEqual(['bob', 'dave', 'carol']);
    expect(previewOf(BOB)).toBe('news');
    const drawn = new Set(reads.mock.calls.map(([, peerId]) => peerId));
    expect(drawn).toEqual(new Set([BOB]));

    // A receipt, an older message caught up and an unread count move no row but their own.
    reads.mockClear();
    act(() => {
      chat.store.markRead([seqId(2)]);
      chat.add({ id: seqId(0), senderPeerId: DAVE, senderName: 'dave', timestamp: NOW - 60_000 });
      chat.store.incrementUnread(DAVE);
    });
    expect(namesInOrder()).toEqual(['bob', 'dave', 'carol']);
    expect(badgeOf(DAVE)).toBe('1');
    expect(new Set(reads.mock.calls.map(([, peerId]) => peerId))).toEqual(new Set([CAROL, DAVE]));
  });

  const previews: Array<[string, Parameters<FakeChat['add']>[0], string]> = [
    ['a received text', { id: seqId(1), body: 'hello there' }, 'hello there'],
    ['our own text', { id: seqId(1), senderPeerId: ME, recipientPeerId: BOB, body: 'on my way' }, 'You: on my way'],
    ['lines and blanks as one line', { id: seqId(1), body: 'one\n\n  two\tthree  ' }, 'one two three'],
    ['markup as text', { id: seqId(1), body: HOSTILE }, HOSTILE],
    ['a file offer', { id: seqId(1), messageType: 'file-offer', body: JSON.stringify({ fileId: 'f', fileName: 'notes.txt', fileSize: 3 }) }, 'file: notes.txt'],
    ['a file offer naming nothing', { id: seqId(1), messageType: 'file-offer', body: '{not json' }, 'file'],
    ['a sealed body with no key to open it', { id: seqId(1), encrypted: true, body: 'ab'.repeat(40) }, 'encrypted message'],
  ];

  it.each(previews)('previews %s', (_label, fields, shown) => {
    const chat = fakeChat();
    chat.add(fields);
    const { container } = drawSidebar(chat);
    expect(previewOf(BOB)).toBe(shown);
    expect(container.querySelector('img')).toBeNull();
  });

  it('cuts a long preview before drawing it; the row cuts the rest with an ellipsis', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'x'.repeat(5_000) });
    drawSidebar(chat);
    expect(previewOf(BOB)!.length).toBe(160);
  });

  it('opens the newest sealed body through the message store, once its key is known, and names group senders', async () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), encrypted: true, body: 'ab'.repeat(40) });
    chat.api.groups = fakeGroupApi([group()]);
    chat.knownGroups.add(GROUP);
    chat.groupKeys.set(GROUP, ['k'.repeat(64)]);
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol', recipientPeerId: GROUP, encrypted: true, body: 'cd'.repeat(40) });
    drawSidebar(chat);
    expect(previewOf(BOB)).toBe('encrypted message');
    await waitFor(() => expect(previewOf(GROUP)).toBe(`carol: group:${'cd'.repeat(40)}`));

    // The pinned keys arrive after the rows are drawn: the row tries again.
    chat.keys.set(BOB, 'x'.repeat(64));
    act(() => chat.session.update((s) => ({ ...s, peerKeyVersion: s.peerKeyVersion + 1 })));
    await waitFor(() => expect(previewOf(BOB)).toBe(`opened:${'ab'.repeat(40)}`));
    expect(chat.ops.decryptFromPeer).toHaveBeenCalledTimes(1);
  });

  it('shows the unread count, none on the open conversation, and at most "99+"', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: BOB });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol' });
    chat.add({ id: seqId(3), senderPeerId: DAVE, senderName: 'dave' });
    for (let n = 0; n < 120; n += 1) chat.store.incrementUnread(DAVE);
    chat.store.incrementUnread(BOB);
    chat.store.incrementUnread(CAROL);
    drawSidebar(chat, { kind: 'peer', id: BOB });
    expect(badgeOf(BOB)).toBeNull();
    expect(badgeOf(CAROL)).toBe('1');
    expect(badgeOf(DAVE)).toBe('99+');
    expect(rowOf(BOB).querySelector('button')!.getAttribute('aria-current')).toBe('true');
  });

  it('shows presence, bot, request and key-warning marks on a row that is one button', () => {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    chat.presence.set(BOB, 'away');
    chat.bots.add(CAROL);
    trust.setContacts([
      { peerId: BOB, status: 'pending', direction: 'outgoing' },
      { peerId: CAROL, status: 'accepted', direction: 'outgoing', displayName: 'helper' },
    ]);
    trust.setKeys({ [BOB]: { oldKey: 'a'.repeat(64), newKey: 'b'.repeat(64) } });
    chat.add({ id: seqId(1), senderPeerId: BOB });
    drawSidebar(chat);

    const bob = rowOf(BOB);
    expect(bob.dataset.presence).toBe('away');
    expect(within(bob).getAllByRole('button')).toHaveLength(1);
    expect(within(bob).getByTestId('contact-mark').textContent).toBe('requested');
    expect(within(bob).getByTestId('key-warning-mark').textContent).toBe('key changed');
    expect(within(bob).getByRole('button').textContent).toContain('(away)');

    // A bot contact keeps "Share bot ID" beside its row, not inside it.
    const carol = rowOf(CAROL);
    expect(within(carol).getByTestId('bot-mark')).toBeTruthy();
    const [row, share] = within(carol).getAllByRole('button');
    expect(share!.getAttribute('aria-label')).toBe('Share bot ID');
    expect(row!.contains(share!)).toBe(false);
    expect(within(carol).getByTestId('preview').textContent).toBe('No messages yet');
  });

  it('opens a row by its kind; requests are answered beside their row', () => {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    chat.api.groups = fakeGroupApi([group()]);
    trust.setContacts([
      { peerId: CAROL, status: 'accepted', direction: 'outgoing', displayName: 'carol' },
      { peerId: ERIN, status: 'pending', direction: 'incoming', displayName: HOSTILE },
    ]);
    const { onSelect, container } = drawSidebar(chat);
    fireEvent.click(within(rowOf(GROUP)).getByRole('button'));
    expect(onSelect.group).toHaveBeenCalledWith(GROUP);
    fireEvent.click(within(rowOf(CAROL)).getByRole('button'));
    expect(onSelect.peer).toHaveBeenCalledWith(CAROL);

    const request = screen.getByTestId('contact-request');
    expect(within(request).getByText(HOSTILE)).toBeTruthy();
    expect(container.querySelector('img')).toBeNull();
    fireEvent.click(within(request).getByRole('button', { name: 'Accept' }));
    expect(trust.ops.respondToContactRequest).toHaveBeenLastCalledWith(ERIN, true);
    fireEvent.click(within(request).getByRole('button', { name: 'Decline' }));
    expect(trust.ops.respondToContactRequest).toHaveBeenLastCalledWith(ERIN, false);
    fireEvent.click(within(request).getAllByRole('button')[0]!);
    expect(onSelect.peer).toHaveBeenLastCalledWith(ERIN);
  });

  it('shows a row that cannot be drawn as a bad record; the others stay', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: CAROL, senderName: 'carol', body: 'fine' });
    chat.add({ id: seqId(2), senderPeerId: BOB, body: null as unknown as string });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    drawSidebar(chat);
    expect(screen.getByTestId('bad-conversation')).toBeTruthy();
    expect(previewOf(CAROL)).toBe('fine');
  });

  it('redraws presence on the network rows when only the network map changes', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    chat.presence.set(BOB, 'online');
    drawSidebar(chat);
    expect(screen.getByTestId('peer').dataset.presence).toBe('online');
    // A peer the map no longer lists reads offline; nothing else of the session moved.
    chat.presence.set(BOB, 'offline');
    act(() => chat.session.update((s) => ({ ...s, topology: { servers: [], peers: [] } })));
    expect(screen.getByTestId('peer').dataset.presence).toBe('offline');
  });

  it('folds the network section and keeps it folded', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    const first = drawSidebar(chat);
    const toggle = screen.getByRole('button', { name: 'Network' });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(toggle);
    expect(screen.queryByTestId('peer')).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.sidebarNetwork)).toBe('false');
    first.unmount();
    drawSidebar(chat);
    expect(screen.getByRole('button', { name: 'Network' }).getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByTestId('peer')).toBeNull();
  });
});

describe('message requests and blocked peers', () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  /** A requests interface over hand-set stores, its answers recorded; put on `chat.api`. */
  function fakeRequests(chat: FakeChat) {
    const held = createSnapshotStore<HoldSnapshot>({ peers: [], total: 0 });
    const blocked = createSnapshotStore<ReadonlySet<string>>(new Set());
    const ops = { accept: vi.fn(), remove: vi.fn(), block: vi.fn(), unblock: vi.fn() };
    chat.api.requests = { held, blocked, ...ops };
    const hold = (peerId: string, name: string, messages: Array<Partial<ChatMessage> & { id: string }>) => {
      const list = messages.map((m) => ({ senderPeerId: peerId, senderName: name, recipientPeerId: ME, body: `body ${m.id}`, timestamp: NOW, ...m }));
      const peers = [...held.getSnapshot().peers.filter((p) => p.peerId !== peerId), { peerId, displayName: name, messages: list }];
      held.set({ peers, total: peers.reduce((n, p) => n + p.messages.length, 0) });
    };
    return { held, blocked, ops, hold };
  }

  const requestRow = (peerId: string) =>
    screen.getAllByTestId('message-request').find((row) => row.dataset.peerId === peerId)!;

  it('lists strangers whose messages are held apart from the conversations, newest first, once each, with the newest preview and count', async () => {
    const chat = fakeChat({ peers: [peer(ERIN, 'erin')] });
    const trust = fakeTrust(chat);
    const requests = fakeRequests(chat);
    chat.keys.set(DAVE, 'k'.repeat(64));
    // Dave asked to be a contact and wrote too: one row, among the message requests.
    trust.setContacts([
      { peerId: DAVE, status: 'pending', direction: 'incoming', displayName: 'dave' },
      { peerId: FRANK, status: 'pending', direction: 'incoming', displayName: 'frank' },
    ]);
    requests.hold(ERIN, HOSTILE, [{ id: seqId(1), body: 'hi, it is\nerin', timestamp: NOW - 5_000 }]);
    requests.hold(DAVE, 'dave', [
      { id: seqId(2), timestamp: NOW - 3_000 },
      { id: seqId(3), encrypted: true, body: 'ab'.repeat(40), timestamp: NOW - 1_000 },
    ]);
    const { container } = drawSidebar(chat);

    expect(screen.getAllByTestId('message-request').map((r) => r.dataset.peerId)).toEqual([DAVE, ERIN]);
    expect(within(requestRow(ERIN)).getByText(HOSTILE)).toBeTruthy();
    expect(container.querySelector('img')).toBeNull();
    expect(within(requestRow(ERIN)).getByTestId('preview').textContent).toBe('hi, it is erin');
    expect(within(requestRow(DAVE)).getByTestId('unread').textContent).toBe('2');
    // The sealed newest one opens through the store's owner of sealed bodies.
    await waitFor(() => expect(within(requestRow(DAVE)).getByTestId('preview').textContent).toBe(`opened:${'ab'.repeat(40)}`));
    expect(screen.getAllByTestId('contact-request').map((r) => r.dataset.peerId)).toEqual([FRANK]);
    expect(conversationRows()).toHaveLength(0);
    expect(screen.queryByTestId('stranger')).toBeNull();
  });

  it('answers with "Accept", "Delete" and "Block", each for its own peer', () => {
    const chat = fakeChat();
    const requests = fakeRequests(chat);
    requests.hold(ERIN, 'erin', [{ id: seqId(1) }]);
    requests.hold(DAVE, 'dave', [{ id: seqId(2) }]);
    drawSidebar(chat);
    const answers = within(requestRow(ERIN)).getByRole('group', { name: 'Answer erin' });
    expect(within(answers).getAllByRole('button').map((b) => b.textContent)).toEqual(['Accept', 'Delete', 'Block']);
    fireEvent.click(within(answers).getByRole('button', { name: 'Accept' }));
    expect(requests.ops.accept).toHaveBeenCalledWith(ERIN, 'erin');
    fireEvent.click(within(requestRow(DAVE)).getByRole('button', { name: 'Delete' }));
    expect(requests.ops.remove).toHaveBeenCalledWith(DAVE);
    fireEvent.click(within(requestRow(DAVE)).getByRole('button', { name: 'Block' }));
    expect(requests.ops.block).toHaveBeenCalledWith(DAVE);
  });

  it('shows a blocked peer nowhere: not among conversations, requests, strangers or the network', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob'), peer(FRANK, 'frank')] });
    const trust = fakeTrust(chat);
    const requests = fakeRequests(chat);
    trust.setContacts([
      { peerId: CAROL, status: 'accepted', direction: 'outgoing', displayName: 'carol' },
      { peerId: DAVE, status: 'pending', direction: 'incoming', displayName: 'dave' },
    ]);
    requests.hold(ERIN, 'erin', [{ id: seqId(1) }]);
    chat.add({ id: seqId(2), senderPeerId: BOB });
    drawSidebar(chat);
    const shown = () => new Set([...document.querySelectorAll('[data-peer-id]')].map((el) => (el as HTMLElement).dataset.peerId));
    expect(shown()).toEqual(new Set([BOB, CAROL, DAVE, ERIN, FRANK]));

    act(() => requests.blocked.set(new Set([BOB, CAROL, DAVE, ERIN, FRANK])));
    expect(shown()).toEqual(new Set());
    act(() => requests.blocked.set(new Set([CAROL])));
    expect(shown()).toEqual(new Set([BOB, DAVE, ERIN, FRANK]));
  });

  it('lists the blocked peers in the settings, each with "Unblock"', () => {
    const chat = fakeChat();
    const requests = fakeRequests(chat);
    chat.add({ id: seqId(1), senderPeerId: DAVE, senderName: HOSTILE });
    const { container } = renderWith(chat, <BlockedPeersSection />);
    expect(screen.getByText('No blocked peers.')).toBeTruthy();
    act(() => requests.blocked.set(new Set([DAVE, ERIN])));
    const rows = screen.getAllByTestId('blocked-peer');
    expect(rows.map((r) => r.dataset.peerId)).toEqual([DAVE, ERIN]);
    expect(rows[0]!.textContent).toContain(HOSTILE);
    expect(rows[1]!.textContent).toContain(`Unknown(${ERIN.slice(-6)})`);
    expect(container.querySelector('img')).toBeNull();
    fireEvent.click(within(rows[1]!).getByRole('button', { name: 'Unblock' }));
    expect(requests.ops.unblock).toHaveBeenCalledWith(ERIN);
  });

  it('leaves the blocked peers out of the unread total in the title', () => {
    document.title = 'quorvane';
    const chat = fakeChat();
    const requests = fakeRequests(chat);
    chat.add({ id: seqId(1), senderPeerId: BOB });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol' });
    chat.store.incrementUnread(BOB);
    chat.store.incrementUnread(CAROL);
    renderWith(chat, <MainLayout />);
    expect(document.title).toBe('(2) quorvane');
    act(() => requests.blocked.set(new Set([BOB])));
    expect(document.title).toBe('(1) quorvane');
  });
});
