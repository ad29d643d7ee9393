import type { HandlerTable } from '../messaging/dispatcher';
import type { ChatMessage } from '../messaging/messageStore';
import type { SessionModule } from '../messaging/sessionModule';
import { createGroupInvites, type GroupInvite } from './groupInvites';
import { groupKit, type GroupDeps } from './groupKit';
import { createGroupMembership } from './groupMembership';
import { createGroupMessages } from './groupMessages';
import type { Group, GroupStore } from './groupStore';

export type { GroupDeps } from './groupKit';
export type { GroupInvite } from './groupInvites';

export interface Groups {
  readonly store: GroupStore;
  createGroup(name: string, memberIds: readonly string[]): Promise<Group>;
  /**
   * The invitation for `peerId`: the key sealed for it, or no key when the
   * group has none. Null when the group has a key and the peer's key is not
   * known (or sealing failed): the key never travels in plain.
   */
  buildInvite(peerId: string, group: Group, key: string | undefined): Promise<GroupInvite | null>;
  /** Sends the text to every linked member but us; whether at least one got it. */
  fanOut(groupId: string, text: string): boolean;
  sendGroupMessage(groupId: string, text: string, replyTo?: string): Promise<ChatMessage | null>;
  sendGroupReaction(groupId: string, messageId: string, emoji: string): void;
  sendGroupEditMessage(groupId: string, messageId: string, text: string): Promise<boolean>;
  sendGroupDeleteMessage(groupId: string, messageId: string): void;
  sendGroupReadReceipts(groupId: string): void;
  /** Only the group's recorded creator removes; false when refused. */
  removeGroupMember(groupId: string, peerId: string): Promise<boolean>;
  leaveGroup(groupId: string): Promise<void>;
  /** Sends the peer the keys of the groups we share with it (once per link and key). */
  resendGroupKeys(peerId: string): Promise<void>;
  readonly handlers: HandlerTable;
  /** Link-open step: the keys of the groups shared with the peer go to it (in the background). */
  onLinkOpen(peerId: string): void;
  onLinkClose(peerId: string): void;
  /** The peer's key was verified or acknowledged: invitations that waited for it go now. */
  onKeyVerified(peerId: string): void;
  /** The groups' part of the session: handlers, the groups' load, the key redistribution. */
  readonly sessionModule: SessionModule;
}

/** Group lifecycle and group messages: invitations and keys, membership, and messages. */
export function createGroups(deps: GroupDeps): Groups {
  const kit = groupKit(deps);
  const invites = createGroupInvites(kit);
  const membership = createGroupMembership(kit, invites);
  const messages = createGroupMessages(kit);
  const handlers: HandlerTable = { ...invites.handlers, ...membership.handlers };
  const { store, links } = kit;
  const onLinkOpen = (peerId: string): void => invites.redistribute(peerId);
  const onLinkClose = (peerId: string): void => invites.forgetLink(peerId);
  const onKeyVerified = (peerId: string): void => {
    if (links.isLinked(peerId)) invites.redistribute(peerId);
  };

  return {
    store,
    createGroup: membership.createGroup,
    buildInvite: invites.buildInvite,
    fanOut: kit.fanOut,
    ...messages,
    removeGroupMember: membership.removeGroupMember,
    leaveGroup: membership.leaveGroup,
    resendGroupKeys: invites.resendGroupKeys,
    handlers,
    onLinkOpen,
    onLinkClose,
    onKeyVerified,
    sessionModule: {
      handlers,
      startup: { loadGroups: () => store.loadGroups() },
      linkOpen: { resendGroupKeys: onLinkOpen },
      linkClose: onLinkClose,
      keyExchange: { onKeyVerified },
      watched: {
        peers: () => store.allGroups().flatMap((g) => g.members),
        subscribe: store.subscribe,
      },
    },
  };
}
