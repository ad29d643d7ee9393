import type { Groups } from '../../groups';
import type { MessageStore } from '../../messaging/messageStore';
import { testHooksEnabled } from '../../messaging/testHooks';
import { wire } from '../../messaging/envelope';
import type { Trust } from '../../trust';

/**
 * Hooks the browser tests read groups through, added to the session's test
 * hooks (`window.__quorvaneTest`) only when the page enabled those.
 */
export interface GroupTestHooks {
  groupIds(): string[];
  /** A held group with its current key and every key that opens its messages, or null. */
  groupState(groupId: string): {
    name: string;
    members: string[];
    creatorPeerId: string | null;
    key: string | null;
    keys: string[];
  } | null;
  /** Opens a sealed group body with the keys held for the group; null when none opens it. */
  openGroupBody(groupId: string, ciphertextHex: string): Promise<string | null>;
  /** A stored message as it is held (sealed bodies stay sealed), or null. */
  message(id: string): { body: string; encrypted: boolean; senderPeerId: string; recipientPeerId: string } | null;
  /** The wire text of the invitation this client would send `peerId` for the group, with `keyHex` in place of its key when given. */
  groupInvite(peerId: string, groupId: string, keyHex?: string): Promise<string | null>;
  /** Records an accepted contact, as an answered request does. */
  addContact(peerId: string, displayName: string): Promise<void>;
}

export function installGroupTestHooks(parts: { groups: Groups; messages: MessageStore; trust: Trust }): void {
  if (!testHooksEnabled() || !window.__quorvaneTest) return;
  const { groups, messages, trust } = parts;
  const hooks: GroupTestHooks = {
    groupIds: () => groups.store.allGroups().map((g) => g.id),
    groupState: (groupId) => {
      const group = groups.store.getGroup(groupId);
      if (!group) return null;
      return {
        name: group.name,
        members: [...group.members],
        creatorPeerId: group.creatorPeerId ?? null,
        key: groups.store.groupKey(groupId) ?? null,
        keys: groups.store.groupKeys(groupId),
      };
    },
    openGroupBody: async (groupId, ciphertextHex) => {
      // Not a held message (the test may ask a member that never got it): each key, in the owner's batches.
      for (const keyHex of groups.store.groupKeys(groupId)) {
        try {
          return await messages.bodies.openRequest({ keyHex, ciphertextHex });
        } catch {
          // the next key
        }
      }
      return null;
    },
    message: (id) => {
      const m = messages.getMessage(id);
      return m ? { body: m.body, encrypted: m.encrypted, senderPeerId: m.senderPeerId, recipientPeerId: m.recipientPeerId } : null;
    },
    groupInvite: async (peerId, groupId, keyHex) => {
      const group = groups.store.getGroup(groupId);
      if (!group) return null;
      const invite = await groups.buildInvite(peerId.toLowerCase(), group, keyHex ?? groups.store.groupKey(groupId));
      return invite ? wire(invite) : null;
    },
    addContact: (peerId, displayName) => trust.contacts.addContact(peerId, displayName, 'accepted', 'outgoing'),
  };
  Object.assign(window.__quorvaneTest, hooks);
}
