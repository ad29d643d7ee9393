import type { HandlerTable } from '../messaging/dispatcher';
import { MAX_GROUP_MEMBERS } from '../messaging/envelope';
import { errorText } from '../services/commands';
import { peerTag } from '../services/logger';
import { normalizePeerId } from '../trust/peerIds';
import type { GroupInvites } from './groupInvites';
import { GROUP_KEY, type GroupKit } from './groupKit';
import { MAX_GROUP_NAME_CHARS, normalizeMembers, type Group } from './groupStore';

export interface GroupMembership {
  createGroup(name: string, memberIds: readonly string[]): Promise<Group>;
  /** Only the group's recorded creator removes; false when refused. */
  removeGroupMember(groupId: string, peerId: string): Promise<boolean>;
  leaveGroup(groupId: string): Promise<void>;
  /** `group-member-removed` and `group-leave`. */
  readonly handlers: HandlerTable;
}

/**
 * Making a group, removing members and leaving. The recorded creator alone
 * removes members, one removal at a time, and each removal changes the key;
 * a member can only remove itself, by leaving.
 */
export function createGroupMembership(kit: GroupKit, invites: GroupInvites): GroupMembership {
  const { store, links, deps } = kit;
  const { crypto, webrtc } = kit.log;
  const crSync = kit.log['cr-sync'];

  async function newGroupKey(): Promise<string> {
    const key = await deps.call('generate_group_key');
    if (!GROUP_KEY.test(key)) throw new Error('not a group key');
    return key;
  }

  async function createGroup(name: string, memberIds: readonly string[]): Promise<Group> {
    const me = kit.localId();
    if (!me) throw new Error('no identity');
    if (name.length > MAX_GROUP_NAME_CHARS) throw new Error(`group name too long (${name.length} characters, max ${MAX_GROUP_NAME_CHARS})`);
    const invited = normalizeMembers(memberIds).filter((p) => p !== me);
    if (invited.length + 1 > MAX_GROUP_MEMBERS) {
      throw new Error(`too many group members (${invited.length + 1}, max ${MAX_GROUP_MEMBERS})`);
    }
    let key: string;
    try {
      key = await newGroupKey();
    } catch (reason) {
      crypto.warn('failed to generate group key:', errorText(reason));
      throw new Error(`failed to generate group key: ${errorText(reason)}`, { cause: reason });
    }
    const group = store.createGroupRecord({ id: kit.newId(), name, members: [me, ...invited], creatorPeerId: me }, key);
    for (const peerId of invited) {
      if (links.isLinked(peerId)) await invites.sendInvite(peerId, group.id);
    }
    crSync.info(`created group ${peerTag(group.id)} with ${invited.length} members`);
    return group;
  }

  function removeGroupMember(groupId: string, peerId: string): Promise<boolean> {
    const me = kit.localId();
    const removed = normalizePeerId(peerId);
    if (!me || removed === null) return Promise.resolve(false);
    return kit.removalsInTurn.run(groupId, async () => {
      const group = store.getGroup(groupId);
      if (!group || group.creatorPeerId !== me) {
        crSync.warn(`cannot remove ${peerTag(removed)} from ${peerTag(groupId)} — only the group creator removes members`);
        return false;
      }
      if (removed === me || !store.removeMember(groupId, removed)) return false;
      try {
        await store.setGroupKey(groupId, await newGroupKey());
        crypto.info(`rotated group key after removing ${peerTag(removed)}`);
      } catch (reason) {
        crypto.warn('failed to rotate group key:', errorText(reason));
      }
      kit.fanOut(groupId, kit.wire({ type: 'group-member-removed', groupId, removedPeerId: removed }));
      for (const member of store.getGroup(groupId)?.members ?? []) {
        if (member !== me && links.isLinked(member)) await invites.sendInvite(member, groupId);
      }
      return true;
    });
  }

  async function leaveGroup(groupId: string): Promise<void> {
    if (!kit.localId() || !store.isGroup(groupId)) return;
    kit.fanOut(groupId, kit.wire({ type: 'group-leave', groupId }));
    await store.markLeft(groupId);
    await store.deleteGroup(groupId);
    crSync.info(`left group ${peerTag(groupId)}`);
  }

  function receiveRemoved(sender: string, groupId: string, removedPeerId: string): void {
    const group = store.getGroup(groupId);
    const removed = normalizePeerId(removedPeerId);
    const reject = (...why: string[]) => {
      webrtc.warn(...why);
      kit.count('webrtc.rejected');
    };
    if (removed === null) return reject('rejected invalid group-member-removed from', peerTag(sender));
    if (!group) return;
    if (group.creatorPeerId === undefined) {
      return reject(`rejected group-member-removed from ${peerTag(sender)} — the group has no recorded creator`);
    }
    if (group.creatorPeerId !== sender) return reject(`rejected group-member-removed from ${peerTag(sender)} — not the group creator`);
    if (store.removeMember(groupId, removed)) crSync.info(`member removed from group ${peerTag(groupId)}`);
  }

  function receiveLeave(sender: string, groupId: string): void {
    if (store.removeMember(groupId, sender)) crSync.info(`${peerTag(sender)} left group ${peerTag(groupId)}`);
  }

  function guarded(what: string, run: () => void): Promise<void> {
    return Promise.resolve()
      .then(run)
      .catch((reason: unknown) => webrtc.warn(`${what} failed:`, errorText(reason)));
  }

  return {
    createGroup,
    removeGroupMember,
    leaveGroup,
    handlers: {
      'group-member-removed': (_ctx, peerId, envelope) =>
        guarded('group-member-removed', () => receiveRemoved(peerId.toLowerCase(), envelope.groupId, envelope.removedPeerId)),
      'group-leave': (_ctx, peerId, envelope) => guarded('group-leave', () => receiveLeave(peerId.toLowerCase(), envelope.groupId)),
    },
  };
}
