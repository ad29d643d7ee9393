import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { GroupInfo } from '../chat/chatApi';
import { fakeGroupApi } from '../groups/fakeGroupApi';
import { BOB, CAROL, fakeChat, ME, renderWith, seqId } from '../testing/fakeChatApi';
import { GroupConversation } from './GroupConversation';

const GROUP = '01JGROUP0000000000000000AA';
const GROUP_KEY = '9'.repeat(64);

const groupApi = (group: GroupInfo) => fakeGroupApi([group]);

describe('group conversation', () => {
  afterEach(cleanup);

  it('draws members, opens sealed bodies with the group key and sends to the group', async () => {
    const chat = fakeChat({ peers: [{ peerId: BOB, displayName: 'bob', fingerprint: 'x' }] });
    chat.knownGroups.add(GROUP);
    chat.groupKeys.set(GROUP, [GROUP_KEY]);
    const groups = groupApi({ id: GROUP, name: 'team <b>', members: [ME, BOB, CAROL], hasKey: true, creatorPeerId: ME });
    chat.add({ id: seqId(1), recipientPeerId: GROUP, body: 'sealed', encrypted: true });
    const onClose = vi.fn();
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={onClose} />);

    expect(screen.getByRole('heading').textContent).toBe('team <b>');
    expect(screen.getByText('encrypted')).toBeTruthy();
    expect(groups.sendGroupReadReceipts).toHaveBeenCalledWith(GROUP);
    await waitFor(() => expect(screen.getByText('group:sealed')).toBeTruthy());
    expect(chat.ops.decryptGroupMessage).toHaveBeenCalledWith({ keyHex: GROUP_KEY, ciphertextHex: 'sealed' });

    fireEvent.click(screen.getByRole('button', { name: '3 members' }));
    expect(screen.getAllByRole('button', { name: /^Remove / }).map((b) => b.getAttribute('aria-label'))).toEqual([
      'Remove bob',
      `Remove Unknown (${CAROL.slice(-6)})`,
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove bob' }));
    expect(groups.removeGroupMember).toHaveBeenCalledWith(GROUP, BOB);

    const box = screen.getByRole('textbox', { name: 'Message team <b>...' });
    fireEvent.change(box, { target: { value: 'hi all' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    expect(groups.sendGroupMessage).toHaveBeenCalledWith(GROUP, 'hi all', undefined);

    fireEvent.click(screen.getByRole('button', { name: 'Leave group' }));
    expect(screen.getByText('Leave this group?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(groups.leaveGroup).toHaveBeenCalledWith(GROUP);
  }, 15_000);

  it('says so when empty, and without a key shows a note in place of a sealed body', () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    const groups = groupApi({ id: GROUP, name: 'team', members: [ME, BOB], hasKey: false });
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    expect(screen.getByText('No messages yet. Say something to the group.')).toBeTruthy();
    expect(screen.queryByText('encrypted')).toBeNull();
    act(() => void chat.add({ id: seqId(1), recipientPeerId: GROUP, body: 'abc123', encrypted: true }));
    expect(screen.getByText('Encrypted message — it could not be opened')).toBeTruthy();
    expect(screen.queryByText('abc123')).toBeNull();
    expect(chat.ops.decryptGroupMessage).not.toHaveBeenCalled();
    expect(chat.ops.decryptFromPeer).not.toHaveBeenCalled();
  });

  it.each([
    ['the local user created it', ME, ['Remove bob', `Remove Unknown (${CAROL.slice(-6)})`]],
    ['another member created it', BOB, []],
    ['its creator is unknown', undefined, []],
  ])('offers "Remove" only to the recorded creator: %s', (_case, creatorPeerId, removable) => {
    const chat = fakeChat({ peers: [{ peerId: BOB, displayName: 'bob', fingerprint: 'x' }] });
    chat.knownGroups.add(GROUP);
    const groups = groupApi({ id: GROUP, name: 'team', members: [BOB, ME, CAROL], hasKey: true, creatorPeerId });
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: '3 members' }));
    expect(screen.getAllByTestId('group-member').map((li) => li.textContent)).toEqual(
      expect.arrayContaining([expect.stringContaining('bob'), expect.stringContaining('alice')]),
    );
    expect(screen.queryAllByRole('button', { name: /^Remove / }).map((b) => b.getAttribute('aria-label'))).toEqual(removable);
    expect(screen.queryAllByText('Remove')).toHaveLength(removable.length);
  });

  it('asks before leaving: "no" keeps the group, "yes" leaves and closes', async () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    const groups = groupApi({ id: GROUP, name: 'team', members: [ME, BOB], hasKey: true, creatorPeerId: BOB });
    const onClose = vi.fn();
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={onClose} />);
    fireEvent.click(screen.getByRole('button', { name: '2 members' }));
    fireEvent.click(screen.getByRole('button', { name: 'Leave group' }));
    expect(screen.getByRole('group', { name: 'Leave this group?' })).toBeTruthy();
    expect(groups.leaveGroup).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'No' }));
    expect(screen.queryByText('Leave this group?')).toBeNull();
    expect(groups.leaveGroup).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Leave group' }));
    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(groups.leaveGroup).toHaveBeenCalledWith(GROUP);
  });

  it('tries a body that did not open again once the group keys change', async () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    chat.groupKeys.set(GROUP, ['1'.repeat(64)]);
    const groups = groupApi({ id: GROUP, name: 'team', members: [ME, BOB], hasKey: true, creatorPeerId: BOB, keyVersion: 1 });
    chat.ops.decryptGroupMessage.mockImplementation(async (args: { keyHex: string; ciphertextHex: string }) => {
      if (args.keyHex !== GROUP_KEY) throw 'decrypt failed: aead::Error';
      return `group:${args.ciphertextHex}`;
    });
    chat.add({ id: seqId(1), recipientPeerId: GROUP, body: 'sealed-under-new-key', encrypted: true });
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    await waitFor(() => expect(chat.ops.decryptGroupMessage).toHaveBeenCalledTimes(1));
    await act(async () => {});
    expect(screen.getByText('Encrypted message — it could not be opened')).toBeTruthy();
    expect(screen.queryByText('sealed-under-new-key')).toBeNull();

    chat.groupKeys.set(GROUP, [GROUP_KEY, '1'.repeat(64)]);
    act(() => groups.groups.set([{ id: GROUP, name: 'team', members: [ME, BOB], hasKey: true, creatorPeerId: BOB, keyVersion: 2 }]));
    await waitFor(() => expect(screen.getByText('group:sealed-under-new-key')).toBeTruthy());
  });

  it("marks the user's own group messages with their state: queued while no member got it, then sent, then read", () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    const groups = groupApi({ id: GROUP, name: 'team', members: [ME, BOB], hasKey: false, creatorPeerId: ME });
    chat.add({ id: seqId(1), senderPeerId: ME, senderName: 'alice', recipientPeerId: GROUP, body: 'nobody heard' });
    chat.add({ id: seqId(2), recipientPeerId: GROUP, body: 'from bob' });
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    const statusOf = (text: string) =>
      screen.getByText(text).closest('[data-testid="message"]')!.querySelector('[data-testid="status"]')?.getAttribute('data-status') ?? null;
    expect(statusOf('nobody heard')).toBe('queued');
    expect(statusOf('from bob')).toBeNull();
    act(() => chat.store.markSent(seqId(1)));
    expect(statusOf('nobody heard')).toBe('sent');
    act(() => chat.store.markRead([seqId(1)]));
    expect(statusOf('nobody heard')).toBe('read');
  });
});
