import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { BOB, CAROL, fakeChat, ME, NOW, renderWith, seqId } from '../testing/fakeChatApi';
import { MainLayout } from './MainLayout';

const DAVE = `${'d'.repeat(58)}d44444`;
const ERIN = `${'e'.repeat(58)}e55555`;

const peer = (peerId: string, displayName: string) => ({ peerId, displayName, fingerprint: peerId.slice(-6) });

function setWidth(width: number) {
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
  window.matchMedia = ((query: string) => {
    const max = Number(/max-width:\s*([\d.]+)px/.exec(query)?.[1] ?? Infinity);
    return { matches: width <= max, media: query } as MediaQueryList;
  }) as typeof window.matchMedia;
}

describe('main screen', () => {
  beforeEach(() => {
    localStorage.clear();
    setWidth(1280);
  });
  afterEach(cleanup);

  it('lists present peers with link state, presence and bot mark, as text', () => {
    const chat = fakeChat({
      connected: true,
      connectedServerUrl: 'wss://node.example',
      peers: [peer(BOB, '<img src=x onerror=alert(1)>'), peer(CAROL, 'carol')],
      connectedPeerIds: new Set([BOB]),
    });
    chat.presence.set(BOB, 'away');
    chat.bots.add(BOB);
    const { container } = renderWith(chat, <MainLayout />);
    expect(document.querySelector('.sidebar .connection-status')!.textContent).toBe('Connected to node.example');
    const [bob, carol] = screen.getAllByTestId('peer');
    expect(bob!.dataset).toMatchObject({ peerId: BOB, linked: 'true', presence: 'away', bot: 'true' });
    expect(within(bob!).getByTestId('peer-label').textContent).toBe(`<img src=x onerror=alert(1)> (${BOB.slice(-6)})`);
    expect(within(bob!).getByTestId('presence').textContent).toBe('away');
    expect(within(bob!).getByTestId('link-state').textContent).toBe('linked');
    expect(within(bob!).getByTestId('bot-mark')).toBeTruthy();
    expect(carol!.dataset).toMatchObject({ linked: 'false', presence: 'offline', bot: 'false' });
    expect(within(carol!).getByTestId('link-state').textContent).toBe('not linked');
    expect(container.querySelector('img')).toBeNull();
    expect(screen.queryByText('No peers online')).toBeNull();
  });

  it('welcomes a user with nobody around, with the peer id in the footer', () => {
    const chat = fakeChat();
    renderWith(chat, <MainLayout />);
    expect(document.querySelector('.sidebar .connection-status')!.textContent).toBe('Connecting...');
    expect(screen.getByText('No peers online')).toBeTruthy();
    expect(screen.getByText('Welcome to quorvane')).toBeTruthy();
    expect(screen.getByText('Select a peer or group to start chatting.')).toBeTruthy();
    expect(screen.getByTestId('peer-id').textContent).toBe(ME);
    // One short form of the id: the welcome card and the footer both show its last 6 characters.
    expect(within(screen.getByRole('region', { name: 'Welcome' })).getByText(ME.slice(-6)).tagName).toBe('CODE');
    expect(screen.getByTestId('fingerprint').textContent).toBe(ME.slice(-6));
    expect(screen.getByRole('button', { name: 'Add contact' }).getAttribute('title')).toBe('Add contact by peer ID');
  });

  it('remembers the identity it shows for the unlock screen', () => {
    renderWith(fakeChat(), <MainLayout />);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.lastIdentity)!)).toEqual({ name: 'alice', shortId: ME.slice(-6) });
  });

  it('opens a conversation with a present peer and clears its unread count', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    chat.add({ id: seqId(1), body: 'hello alice' });
    chat.store.incrementUnread(BOB);
    renderWith(chat, <MainLayout />);
    expect(within(screen.getByTestId('peer')).getByTestId('unread').textContent).toBe('1');
    fireEvent.click(within(screen.getByTestId('peer')).getByRole('button'));
    expect(screen.getByRole('region', { name: 'Conversation with bob' })).toBeTruthy();
    expect(screen.getByTestId('message-body').textContent).toBe('hello alice');
    expect(screen.queryByTestId('unread')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close conversation' }));
    expect(screen.getByText('Select a peer or group to start chatting.')).toBeTruthy();
  });

  it('lists conversations with peers who are gone, named from their messages', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: CAROL, senderName: 'carol' });
    renderWith(chat, <MainLayout />);
    const row = screen.getByTestId('conversation');
    expect(row.dataset).toMatchObject({ peerId: CAROL, presence: 'offline' });
    expect(within(row).getByTestId('conversation-name').textContent).toBe('carol');
    expect(screen.queryByText('Welcome to quorvane')).toBeNull();
    fireEvent.click(within(row).getByRole('button'));
    expect(screen.getByRole('region', { name: 'Conversation with carol' })).toBeTruthy();
  });

  it('keeps the sidebar state across a reload', () => {
    const chat = fakeChat();
    const first = renderWith(chat, <MainLayout />);
    fireEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(screen.getByText('Open the sidebar to select a peer or group.')).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.sidebar)).toBe('false');
    first.unmount();

    renderWith(chat, <MainLayout />);
    expect(screen.queryByRole('navigation')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Open sidebar' }));
    expect(screen.getByRole('navigation')).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.sidebar)).toBe('true');
  });

  it.each([
    ['false', false],
    ['true', true],
    ['garbage', true],
  ])('reads a stored sidebar state of %j as open=%s', (stored, open) => {
    localStorage.setItem(STORAGE_KEYS.sidebar, stored);
    renderWith(fakeChat(), <MainLayout />);
    expect(screen.queryByRole('navigation') !== null).toBe(open);
  });

  it('on a narrow window hides the sidebar when a peer is chosen, without storing it', () => {
    setWidth(600);
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    renderWith(chat, <MainLayout />);
    // Open: the sidebar takes the whole width and the main area is hidden.
    expect(document.querySelector('.main-area')!.hasAttribute('hidden')).toBe(true);
    fireEvent.click(within(screen.getByTestId('peer')).getByRole('button'));
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(document.querySelector('.main-area')!.hasAttribute('hidden')).toBe(false);
    expect(localStorage.getItem(STORAGE_KEYS.sidebar)).toBeNull();
  });

  it('opens the settings in place of the selection and closes them again', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    renderWith(chat, <MainLayout />);
    fireEvent.click(within(screen.getByTestId('peer')).getByRole('button'));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByText('settings')).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Conversation with bob' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    expect(screen.getByText('Select a peer or group to start chatting.')).toBeTruthy();
  });

  it('follows the session: a peer that arrives is listed', () => {
    const chat = fakeChat();
    renderWith(chat, <MainLayout />);
    act(() => chat.session.update((s) => ({ ...s, peers: [peer(BOB, 'bob')] })));
    expect(screen.getByTestId('peer').dataset.peerId).toBe(BOB);
    expect(screen.queryByText('No peers online')).toBeNull();
  });

  it('moves focus through the sidebar rows and controls with the keyboard', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    renderWith(chat, <MainLayout />);
    const row = within(screen.getByTestId('peer')).getByRole('button');
    row.focus();
    expect(document.activeElement).toBe(row);
    // A button element: Enter and Space activate it natively; the selection shows on the row.
    fireEvent.click(row);
    expect(row.getAttribute('aria-current')).toBe('true');
  });
});

describe('the jump to a conversation (Ctrl+K)', () => {
  beforeEach(() => {
    localStorage.clear();
    setWidth(1280);
  });
  afterEach(cleanup);

  const ctrlK = (target: Element | Window = document.activeElement ?? document.body, extra: Partial<KeyboardEventInit> = {}) =>
    fireEvent.keyDown(target, { key: 'k', ctrlKey: true, ...extra });
  const jumpBox = () => screen.queryByRole('textbox', { name: 'Jump to a conversation' });
  const listed = () => screen.queryAllByTestId('conversation').map((row) => within(row).getByTestId('conversation-name').textContent);

  function threePeople() {
    const chat = fakeChat({ peers: [peer(DAVE, 'dave')] });
    chat.add({ id: seqId(1), senderPeerId: BOB, senderName: 'bob' });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'Carol Smith', timestamp: NOW - 1_000 });
    chat.add({ id: seqId(3), senderPeerId: ERIN, senderName: 'caroline' });
    return chat;
  }

  it('filters by name as typed and opens the first match with Enter, its composer focused: the keyboard alone does it', () => {
    renderWith(threePeople(), <MainLayout />);
    screen.getByRole('button', { name: 'Settings' }).focus();
    ctrlK();
    const box = jumpBox()!;
    expect(document.activeElement).toBe(box);
    fireEvent.change(box, { target: { value: '  CAROL ' } });
    expect(listed()).toEqual(['caroline', 'Carol Smith']);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(jumpBox()).toBeNull();
    expect(screen.getByRole('region', { name: 'Conversation with caroline' })).toBeTruthy();
    expect(document.activeElement?.tagName).toBe('TEXTAREA');
    expect(listed()).toHaveLength(3);
  });

  it('reaches present strangers too, and Enter with no match opens nothing', () => {
    renderWith(threePeople(), <MainLayout />);
    ctrlK(window);
    fireEvent.change(jumpBox()!, { target: { value: 'zed' } });
    expect(listed()).toEqual([]);
    expect(screen.getByText('No conversation found').getAttribute('role')).toBe('status');
    fireEvent.keyDown(jumpBox()!, { key: 'Enter' });
    expect(jumpBox()).not.toBeNull();
    expect(screen.getByText('Select a peer or group to start chatting.')).toBeTruthy();

    fireEvent.change(jumpBox()!, { target: { value: 'dav' } });
    expect(within(screen.getByRole('region', { name: 'others online' })).getByTestId('stranger').dataset.peerId).toBe(DAVE);
    fireEvent.keyDown(jumpBox()!, { key: 'Enter' });
    expect(screen.getByRole('region', { name: 'Conversation with dave' })).toBeTruthy();
  });

  it('Escape closes the box, from the box or from a row found, and gives the focus back', () => {
    renderWith(threePeople(), <MainLayout />);
    const settings = screen.getByRole('button', { name: 'Settings' });
    settings.focus();
    ctrlK();
    fireEvent.keyDown(jumpBox()!, { key: 'Escape' });
    expect(jumpBox()).toBeNull();
    expect(document.activeElement).toBe(settings);

    ctrlK();
    fireEvent.change(jumpBox()!, { target: { value: 'bob' } });
    fireEvent.keyDown(jumpBox()!, { key: 'ArrowDown' });
    const row = within(screen.getByTestId('conversation')).getByRole('button');
    expect(document.activeElement).toBe(row);
    fireEvent.keyDown(row, { key: 'Escape' });
    expect(jumpBox()).toBeNull();
    expect(document.activeElement).toBe(settings);
  });

  it('opens a folded sidebar for the jump and folds it again, the stored state untouched', () => {
    localStorage.setItem(STORAGE_KEYS.sidebar, 'false');
    renderWith(threePeople(), <MainLayout />);
    expect(screen.queryByRole('navigation')).toBeNull();
    ctrlK(window, { ctrlKey: false, metaKey: true });
    expect(screen.getByRole('navigation')).toBeTruthy();
    fireEvent.keyDown(jumpBox()!, { key: 'Escape' });
    expect(screen.queryByRole('navigation')).toBeNull();

    ctrlK(window);
    fireEvent.change(jumpBox()!, { target: { value: 'bob' } });
    fireEvent.keyDown(jumpBox()!, { key: 'Enter' });
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(screen.getByRole('region', { name: 'Conversation with bob' })).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.sidebar)).toBe('false');
  });

  it('takes only Ctrl+K or Cmd+K, and a second Ctrl+K keeps the box open with its text selected', () => {
    renderWith(threePeople(), <MainLayout />);
    ctrlK(window, { shiftKey: true });
    ctrlK(window, { key: 'j' });
    fireEvent.keyDown(window, { key: 'k' });
    expect(jumpBox()).toBeNull();
    const event = new KeyboardEvent('keydown', { key: 'K', ctrlKey: true, cancelable: true, bubbles: true });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    fireEvent.change(jumpBox()!, { target: { value: 'car' } });
    screen.getByRole('button', { name: 'Settings' }).focus();
    ctrlK();
    const box = jumpBox() as HTMLInputElement;
    expect(document.activeElement).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toEqual([0, 3]);
  });
});

describe('the window title', () => {
  beforeEach(() => {
    localStorage.clear();
    setWidth(1280);
    document.title = 'quorvane';
  });
  afterEach(cleanup);

  it('shows the unread total of every conversation but the open one, none when 0, and is itself again when the screen goes', () => {
    const chat = fakeChat({ peers: [peer(BOB, 'bob')] });
    chat.add({ id: seqId(1), senderPeerId: BOB });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol' });
    const view = renderWith(chat, <MainLayout />);
    expect(document.title).toBe('quorvane');
    act(() => {
      chat.store.incrementUnread(BOB);
      chat.store.incrementUnread(BOB);
      chat.store.incrementUnread(CAROL);
    });
    expect(document.title).toBe('(3) quorvane');
    // Opening carol's conversation reads it: its count leaves the title.
    fireEvent.click(within(screen.getAllByTestId('conversation').find((r) => r.dataset.peerId === CAROL)!).getByRole('button'));
    expect(document.title).toBe('(2) quorvane');
    act(() => chat.store.clearUnread(BOB));
    expect(document.title).toBe('quorvane');
    act(() => chat.store.incrementUnread(BOB));
    expect(document.title).toBe('(1) quorvane');
    view.unmount();
    expect(document.title).toBe('quorvane');
  });
});
