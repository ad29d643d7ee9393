import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { safetyNumber, safetyNumberRows } from '../../trust';
import { useChatApi } from '../chat/chatApi';
import { BOB, CAROL, fakeChat, ME, renderWith, type FakeChat } from '../testing/fakeChatApi';
import { INVALID_PEER_ID } from './AddContactDialog';
import { PeerContactMark } from './ContactSections';
import { HeaderContactMark, KeyBanners } from './KeyBanners';
import { fakeTrust, type FakeTrust } from './testing/fakeTrust';
import { TrustDialogs } from './TrustDialogs';
import { ClearKnownKeys, RotateIdentitySection } from './TrustSettings';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

/** A screen below the dialogs that opens them the way the sidebar and headers do. */
function Opener() {
  const api = useChatApi();
  return (
    <>
      <button type="button" onClick={() => api.openAddContact?.()}>
        open add
      </button>
      <button type="button" onClick={() => api.openPeerInfo?.(BOB)}>
        open info
      </button>
    </>
  );
}

function withDialogs(): { chat: FakeChat; trust: FakeTrust } {
  const chat = fakeChat({ peers: [{ peerId: BOB, displayName: 'bob' } as never] });
  const trust = fakeTrust(chat);
  renderWith(
    chat,
    <TrustDialogs>
      <Opener />
    </TrustDialogs>,
  );
  return { chat, trust };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('Add Contact', () => {
  const cases = [
    { name: 'empty', text: '', valid: false, error: false },
    { name: '63 characters', text: BOB.slice(0, 63), valid: false, error: true },
    { name: '65 characters', text: `${BOB}0`, valid: false, error: true },
    { name: 'a non-hex digit', text: `${BOB.slice(0, 63)}g`, valid: false, error: true },
    { name: 'blanks inside', text: `${BOB.slice(0, 32)} ${BOB.slice(32, 63)}`, valid: false, error: true },
    { name: 'lower case', text: BOB, valid: true, error: false },
    { name: 'upper case, pasted with blanks around', text: `  ${BOB.toUpperCase()}\n`, valid: true, error: false },
  ];

  it.each(cases)('$name: valid $valid, error shown $error', ({ text, valid, error }) => {
    const { trust } = withDialogs();
    fireEvent.click(screen.getByRole('button', { name: 'open add' }));
    const dialog = screen.getByRole('dialog', { name: 'Add Contact' });
    fireEvent.change(within(dialog).getByLabelText('Peer ID'), { target: { value: text } });
    const send = within(dialog).getByRole('button', { name: 'Send Request' }) as HTMLButtonElement;
    expect(send.disabled).toBe(!valid);
    expect(within(dialog).queryByText(INVALID_PEER_ID) !== null).toBe(error);
    expect(within(dialog).queryByText('The hexadecimal peer ID (public key)') !== null).toBe(!error);
    expect(within(dialog).getByLabelText('Peer ID').getAttribute('aria-invalid')).toBe(String(error));

    fireEvent.click(send);
    if (valid) {
      expect(trust.ops.sendContactRequest).toHaveBeenCalledWith(text.trim());
      expect(screen.queryByRole('dialog')).toBeNull();
    } else {
      expect(trust.ops.sendContactRequest).not.toHaveBeenCalled();
      expect(screen.getByRole('dialog', { name: 'Add Contact' })).toBeTruthy();
    }
  });

  it.each([
    ['Cancel', () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['a click outside', () => fireEvent.mouseDown(screen.getByTestId('dialog-backdrop'))],
  ])('%s closes without sending', (_label, close) => {
    const { trust } = withDialogs();
    fireEvent.click(screen.getByRole('button', { name: 'open add' }));
    fireEvent.change(screen.getByLabelText('Peer ID'), { target: { value: BOB } });
    close();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(trust.ops.sendContactRequest).not.toHaveBeenCalled();
  });

  it('a click inside the dialog keeps it open', () => {
    withDialogs();
    fireEvent.click(screen.getByRole('button', { name: 'open add' }));
    fireEvent.mouseDown(screen.getByLabelText('Peer ID'));
    expect(screen.getByRole('dialog', { name: 'Add Contact' })).toBeTruthy();
  });
});

describe('Peer Info and Safety Number', () => {
  const states = [
    { name: 'pending outgoing', contact: { status: 'pending', direction: 'outgoing' }, shows: 'Request sent', click: null },
    { name: 'accepted', contact: { status: 'accepted', direction: 'incoming' }, shows: 'Contact', click: null },
    { name: 'pending incoming: Accept', contact: { status: 'pending', direction: 'incoming' }, shows: 'Accept', click: ['respondToContactRequest', BOB, true] },
    { name: 'pending incoming: Decline', contact: { status: 'pending', direction: 'incoming' }, shows: 'Decline', click: ['respondToContactRequest', BOB, false] },
    { name: 'no record', contact: null, shows: 'Add contact', click: ['sendContactRequest', BOB] },
  ] as const;

  it.each(states)('contact state $name shows "$shows"', async ({ contact, shows, click }) => {
    const { trust } = withDialogs();
    if (contact) trust.setContacts([{ peerId: BOB, ...contact }]);
    fireEvent.click(screen.getByRole('button', { name: 'open info' }));
    const cell = within(screen.getByRole('dialog', { name: 'Peer Info' })).getByTestId('peer-info-contact');
    const target = within(cell).getByText(shows, { exact: true });
    if (click) {
      fireEvent.click(target);
      const [op, ...args] = click;
      expect(trust.ops[op]).toHaveBeenCalledWith(...args);
    } else {
      expect(target.tagName).not.toBe('BUTTON');
    }
  });

  it('shows the pin\'s first and last seen as local dates, only when the key is pinned', async () => {
    const { trust } = withDialogs();
    fireEvent.click(screen.getByRole('button', { name: 'open info' }));
    await act(async () => {});
    expect(screen.queryByText('First seen')).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });

    const first = Date.UTC(2026, 0, 2, 3, 4, 5) / 1000;
    const last = Date.UTC(2026, 5, 6, 7, 8, 9) / 1000;
    trust.pins.set(BOB, { peerId: BOB, x25519Public: 'ab'.repeat(32), firstSeen: first, lastSeen: last });
    fireEvent.click(screen.getByRole('button', { name: 'open info' }));
    const dialog = screen.getByRole('dialog', { name: 'Peer Info' });
    await within(dialog).findByText('First seen');
    expect(within(dialog).getByTestId('first-seen').textContent).toBe(new Date(first * 1000).toLocaleString());
    expect(within(dialog).getByTestId('last-seen').textContent).toBe(new Date(last * 1000).toLocaleString());
    expect(within(dialog).getByTestId('peer-info-key').textContent).toBe(BOB);
    expect(within(dialog).getByTestId('peer-info-name').textContent).toBe('bob');
  });

  it('"Verify Safety Number" replaces the card by the number in four rows; closing returns to the card', () => {
    withDialogs();
    fireEvent.click(screen.getByRole('button', { name: 'open info' }));
    fireEvent.click(screen.getByRole('button', { name: 'Verify Safety Number' }));
    expect(screen.queryByRole('dialog', { name: 'Peer Info' })).toBeNull();
    const dialog = screen.getByRole('dialog', { name: 'Safety Number' });
    const rows = [...dialog.querySelectorAll('.safety-row')].map((r) => r.textContent);
    expect(rows).toEqual(safetyNumberRows(safetyNumber(ME, BOB)));
    expect(rows).toHaveLength(4);
    expect(within(dialog).getByText('Both peers see the same number for the same conversation.')).toBeTruthy();
    expect(dialog.textContent).toContain(
      'Compare this number with bob using a separate channel (in person, phone, etc). If the numbers match, the connection is secure.',
    );
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close safety number' }));
    expect(screen.getByRole('dialog', { name: 'Peer Info' })).toBeTruthy();
  });
});

describe('peer marks', () => {
  const marks = [
    { name: 'no record', contact: null, requested: false, button: true },
    { name: 'pending outgoing', contact: { status: 'pending', direction: 'outgoing' }, requested: true, button: false },
    { name: 'pending incoming', contact: { status: 'pending', direction: 'incoming' }, requested: false, button: false },
    { name: 'accepted', contact: { status: 'accepted', direction: 'outgoing' }, requested: false, button: false },
  ] as const;

  it.each(marks)('peer row and linked header for $name', ({ contact, requested, button }) => {
    const chat = fakeChat({ connectedPeerIds: new Set([BOB]) });
    const trust = fakeTrust(chat);
    if (contact) trust.setContacts([{ peerId: BOB, ...contact }]);
    renderWith(
      chat,
      <>
        <div data-testid="row">
          <PeerContactMark peerId={BOB} />
          <PeerContactMark peerId={ME} />
        </div>
        <div data-testid="header">
          <HeaderContactMark peerId={BOB} />
        </div>
      </>,
    );
    const row = screen.getByTestId('row');
    expect(within(row).queryByText('requested') !== null).toBe(requested);
    const send = within(row).queryByRole('button', { name: 'Send contact request' });
    expect(send !== null).toBe(button);
    expect(within(row).queryAllByRole('button')).toHaveLength(button ? 1 : 0); // never for ourselves
    const header = screen.getByTestId('header');
    expect(within(header).queryByText('requested') !== null).toBe(requested);
    expect(within(header).queryByRole('button', { name: 'Add contact' }) !== null).toBe(button);
    if (send) {
      fireEvent.click(send);
      expect(trust.ops.sendContactRequest).toHaveBeenCalledWith(BOB);
    }
  });

  it('the header shows no contact mark while the peer is not linked', () => {
    const chat = fakeChat();
    fakeTrust(chat);
    renderWith(chat, <HeaderContactMark peerId={BOB} />);
    expect(screen.queryByRole('button', { name: 'Add contact' })).toBeNull();
  });
});

describe('key banners', () => {
  it('a changed key: the warning with "verify" (peer info) and "acknowledge" (pins)', async () => {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    const openPeerInfo = vi.fn();
    chat.api.openPeerInfo = openPeerInfo;
    trust.setKeys({ [BOB]: { oldKey: 'ab'.repeat(32), newKey: 'cd'.repeat(32) }, [CAROL]: { oldKey: 'ab'.repeat(32), newKey: 'ef'.repeat(32) } });
    renderWith(chat, <KeyBanners peerId={BOB} peerName={HOSTILE} />);
    const banner = screen.getByTestId('key-warning');
    expect(banner.textContent).toContain(`${HOSTILE}'s encryption key has changed`);
    expect(banner.querySelector('img')).toBeNull();
    expect(screen.getAllByTestId('key-warning')).toHaveLength(1); // carol's warning is not bob's
    fireEvent.click(within(banner).getByRole('button', { name: 'Verify' }));
    expect(openPeerInfo).toHaveBeenCalledWith(BOB);
    fireEvent.click(within(banner).getByRole('button', { name: 'Acknowledge' }));
    expect(trust.ops.dismissKeyWarning).toHaveBeenCalledWith(BOB);
    await act(async () => {});
    trust.setKeys({});
    await waitFor(() => expect(screen.queryByTestId('key-warning')).toBeNull());
  });

  it("each of the peer's rotations: the new id's first 8 characters and \"acknowledge\"", () => {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    const newId = `12345678${'9'.repeat(50)}abcdef`;
    trust.setKeys({}, [
      { oldPeerId: BOB, newPeerId: newId, timestamp: 1 },
      { oldPeerId: CAROL, newPeerId: 'f'.repeat(64), timestamp: 2 },
    ]);
    renderWith(chat, <KeyBanners peerId={BOB} peerName="bob" />);
    const notices = screen.getAllByTestId('key-rotation');
    expect(notices).toHaveLength(1);
    expect(notices[0]!.querySelector('.banner-text')!.textContent).toBe('bob rotated their identity keys (new ID: abcdef)');
    fireEvent.click(within(notices[0]!).getByRole('button', { name: 'Acknowledge' }));
    expect(trust.ops.dismissKeyRotation).toHaveBeenCalledWith(BOB);
  });

  it("the same notice in the new id's conversation, acknowledged for the old id", () => {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    const newId = `${'1'.repeat(58)}abcdef`;
    trust.setKeys({}, [{ oldPeerId: BOB, newPeerId: newId, timestamp: 1 }]);
    renderWith(chat, <KeyBanners peerId={newId} peerName="bob" />);
    const notice = screen.getByTestId('key-rotation');
    expect(notice.querySelector('.banner-text')!.textContent).toBe('bob rotated their identity keys (new ID: abcdef)');
    fireEvent.click(within(notice).getByRole('button', { name: 'Acknowledge' }));
    expect(trust.ops.dismissKeyRotation).toHaveBeenCalledWith(BOB);
  });
});

describe('trust settings', () => {
  function rotation() {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    renderWith(chat, <RotateIdentitySection />);
    fireEvent.click(screen.getByRole('button', { name: 'Rotate keypair' }));
    const fill = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
    return { chat, trust, fill };
  }

  const problems = [
    { name: 'no current password', form: ['', 'new', 'password1', 'password1'], error: 'Current password is required' },
    { name: 'blank new username', form: ['old', '   ', 'password1', 'password1'], error: 'New username is required' },
    { name: '7-character password', form: ['old', 'new', 'passwor', 'passwor'], error: 'New password must be at least 8 characters' },
    { name: 'confirmation differs', form: ['old', 'new', 'password1', 'password2'], error: 'Passwords do not match' },
  ];

  it.each(problems)('"Confirm rotation" with $name shows "$error" and rotates nothing', ({ form, error }) => {
    const { trust, fill } = rotation();
    ['Current password', 'New username', 'New password (min 8 characters)', 'Confirm new password'].forEach((label, i) => fill(label, form[i]!));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm rotation' }));
    expect(screen.getByRole('alert').textContent).toBe(error);
    expect(trust.ops.rotateIdentity).not.toHaveBeenCalled();
  });

  it('rotates with the trimmed username, then reloads 200 ms later', async () => {
    const { chat, trust, fill } = rotation();
    fill('Current password', 'old password');
    fill('New username', '  bob2 ');
    fill('New password (min 8 characters)', 'new password');
    fill('Confirm new password', 'new password');
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Confirm rotation' }));
    expect(screen.getByRole('button', { name: 'Rotating...' })).toBeTruthy();
    await act(async () => {});
    expect(trust.ops.rotateIdentity).toHaveBeenCalledWith('old password', 'bob2', 'new password');
    act(() => vi.advanceTimersByTime(199));
    expect(chat.ops.reload).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(chat.ops.reload).toHaveBeenCalledTimes(1);
  });

  it("shows the command's error and does not reload", async () => {
    const { chat, trust, fill } = rotation();
    trust.ops.rotateIdentity.mockRejectedValueOnce('Wrong password');
    fill('Current password', 'bad');
    fill('New username', 'bob2');
    fill('New password (min 8 characters)', 'new password');
    fill('Confirm new password', 'new password');
    fireEvent.click(screen.getByRole('button', { name: 'Confirm rotation' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Wrong password');
    expect(chat.ops.reload).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Confirm rotation' })).toBeTruthy();
  });

  it('"Delete all known keys" clears only after "Confirm", and shows an error as its text', async () => {
    const chat = fakeChat();
    const trust = fakeTrust(chat);
    renderWith(chat, <ClearKnownKeys />);
    fireEvent.click(screen.getByRole('button', { name: 'Delete all known keys' }));
    expect(screen.getByText('Remove all TOFU-pinned peer keys. Keys will be re-pinned on next connection.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(trust.ops.clearKnownKeys).not.toHaveBeenCalled();

    trust.ops.clearKnownKeys.mockRejectedValueOnce('clear failed: disk I/O error');
    fireEvent.click(screen.getByRole('button', { name: 'Delete all known keys' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    expect(trust.ops.clearKnownKeys).toHaveBeenCalledTimes(1);
    expect((await screen.findByRole('alert')).textContent).toBe('clear failed: disk I/O error');
  });
});
