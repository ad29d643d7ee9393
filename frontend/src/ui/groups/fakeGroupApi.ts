import { vi } from 'vitest';
import { createSnapshotStore } from '../../services/eventStore';
import type { GroupApi, GroupCandidate, GroupInfo } from '../chat/chatApi';

/** A group interface over hand-driven stores, its operations recorded. */
export function fakeGroupApi(groups: readonly GroupInfo[] = [], contacts: readonly GroupCandidate[] = []) {
  const api = {
    groups: createSnapshotStore<readonly GroupInfo[]>(groups),
    contacts: createSnapshotStore<readonly GroupCandidate[]>(contacts),
    createGroup: vi.fn(async (_name: string, _members: readonly string[]) => ({ id: 'NEWGROUP' })),
    sendGroupMessage: vi.fn(async () => null),
    sendGroupReaction: vi.fn(),
    sendGroupEditMessage: vi.fn(async () => true),
    sendGroupDeleteMessage: vi.fn(),
    sendGroupReadReceipts: vi.fn(),
    removeGroupMember: vi.fn(async () => true),
    leaveGroup: vi.fn(async () => {}),
  } satisfies GroupApi;
  return api;
}
