import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createSnapshotStore } from '../../services/eventStore';
import type { GroupApi, GroupInfo } from '../chat/chatApi';
import { BOB, CAROL, fakeChat, ME, renderWith, seqId } from '../testing/fakeChatApi';
import { GroupConversation } from './GroupConversation';

const GROUP = '01JGROUP0000000000000000AA';

function groupApi(group: GroupInfo) {
  const groups = createSnapshotStore<readonly GroupInfo[]>([group]);
  const api = {
    groups,
    sendGroupMessage: vi.fn(async () => null),
    sendGroupReaction: vi.fn(),
    sendGroupEditMessage: vi.fn(async () => true),
    sendGroupDeleteMessage: vi.fn(),
    sendGroupReadReceipts: vi.fn(),
    removeGroupMember: vi.fn(async () => {}),
    leaveGroup: vi.fn(async () => {}),
    decryptGroupMessage: vi.fn(async (_id: string, m: { body: string }) => `group:${m.body}`),
  } satisfies GroupApi;
  return api;
}

describe('group conversation', () => {
  afterEach(cleanup);

  it('draws members, opens sealed bodies with the group key and sends to the group', async () => {
    const chat = fakeChat({ peers: [{ peerId: BOB, displayName: 'bob', fingerprint: 'x' }] });
    chat.knownGroups.add(GROUP);
    const groups = groupApi({ id: GROUP, name: 'team <b>', members: [ME, BOB, CAROL], hasKey: true });
    chat.add({ id: seqId(1), recipientPeerId: GROUP, body: 'sealed', encrypted: true });
    const onClose = vi.fn();
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={onClose} />);

    expect(screen.getByRole('heading').textContent).toBe('team <b>');
    expect(screen.getByText('encrypted')).toBeTruthy();
    expect(groups.sendGroupReadReceipts).toHaveBeenCalledWith(GROUP);
    await waitFor(() => expect(screen.getByText('group:sealed')).toBeTruthy());

    fireEvent.click(screen.getByRole('button', { name: '3 members' }));
    expect(screen.getAllByRole('button', { name: /^Remove / }).map((b) => b.getAttribute('aria-label'))).toEqual([
      'Remove bob',
      `Remove Unknown (${CAROL.slice(-6)})`,
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove bob' }));
    expect(groups.removeGroupMember).toHaveBeenCalledWith(GROUP, BOB);

    const box = screen.getByRole('textbox', { name: 'Message team <b>...' });
    fireEvent.change(box, { target: { value: 'hi all' } });
    fireEvent.click(screen.getByRole('button', { name: 'send' }));
    expect(groups.sendGroupMessage).toHaveBeenCalledWith(GROUP, 'hi all', undefined);

    fireEvent.click(screen.getByRole('button', { name: 'Leave group' }));
    expect(screen.getByText('Leave this group?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'yes' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(groups.leaveGroup).toHaveBeenCalledWith(GROUP);
  });

  it('says so when empty and shows stored bodies without a key', () => {
    const chat = fakeChat();
    chat.knownGroups.add(GROUP);
    const groups = groupApi({ id: GROUP, name: 'team', members: [ME, BOB], hasKey: false });
    renderWith(chat, <GroupConversation groupId={GROUP} groupApi={groups} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    expect(screen.getByText('No messages yet. Say something to the group.')).toBeTruthy();
    expect(screen.queryByText('encrypted')).toBeNull();
    act(() => void chat.add({ id: seqId(1), recipientPeerId: GROUP, body: 'abc123', encrypted: true }));
    expect(screen.getByText('abc123')).toBeTruthy();
    expect(groups.decryptGroupMessage).not.toHaveBeenCalled();
  });
});
