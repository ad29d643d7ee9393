import type { HandlerTable } from '../messaging/dispatcher';
import type { EnvelopeOf } from '../messaging/envelope';
import { errorText } from '../services/commands';
import { peerTag } from '../services/logger';
import { normalizePeerId } from '../trust/peerIds';
import { GROUP_KEY, type GroupKit } from './groupKit';
import { cappedGroupName, normalizeMembers, type Group } from './groupStore';

/** Most groups made by others that we hold; invitations to more are refused. */
export const MAX_INVITED_GROUPS = 200;

export type GroupInvite = EnvelopeOf<'group-invite'>;

export interface GroupInvites {
  /**
   * The invitation for `peerId`: the key sealed for it, or no key when the
   * group has none. Null when the group has a key and the peer's key is not
   * known (or sealing failed): the key never travels in plain, the
   * invitation waits for the peer's verified key.
   */
  buildInvite(peerId: string, group: Group, key: string | undefined): Promise<GroupInvite | null>;
  /** Sends the group's invitation to one linked peer; true when it left. */
  sendInvite(peerId: string, groupId: string): Promise<boolean>;
  /** Sends the peer the keys of the groups we share with it (once per link and key). */
  resendGroupKeys(peerId: string): Promise<void>;
  /** `group-invite`. */
  readonly handlers: HandlerTable;
  /** Link-open step: the keys of the groups we share go to the peer (in the background). */
  redistribute(peerId: string): void;
  /** The peer's link closed: what went on it is forgotten. */
  forgetLink(peerId: string): void;
}

/**
 * Invitations and group keys. Keys travel only sealed for their recipient.
 * A group we do not hold is taken only from its creator, when that creator
 * is a contact, and up to 200 groups made by others. The recorded creator
 * alone changes a held group's key; other members only fill in a missing
 * key. A group's invitations are applied one at a time in arrival order.
 */
export function createGroupInvites(kit: GroupKit): GroupInvites {
  const { store, links, deps } = kit;
  const { crypto } = kit.log;
  const crSync = kit.log['cr-sync'];
  /** Per linked peer: group id → "group key|peer key" already sent on this link. */
  const sentOnLink = new Map<string, Map<string, string>>();
  /** Per peer: the reasons its invitations were refused that were logged while its link lasts. */
  const refusalsLogged = new Map<string, Set<string>>();

  function inviteRecord(group: Group): GroupInvite['group'] {
    const record: GroupInvite['group'] = { id: group.id, name: group.name, members: [...group.members] };
    if (group.creatorPeerId) record.creatorPeerId = group.creatorPeerId;
    return record;
  }

  async function buildInvite(peerId: string, group: Group, key: string | undefined): Promise<GroupInvite | null> {
    if (key === undefined) return { type: 'group-invite', group: inviteRecord(group) };
    const peerKey = deps.getPeerX25519Key(peerId);
    if (peerKey === undefined) return null;
    try {
      const encryptedGroupKey = await deps.call('encrypt_for_peer', { remoteX25519PublicHex: peerKey, remotePeerId: peerId, plaintext: key });
      return { type: 'group-invite', group: inviteRecord(group), encryptedGroupKey };
    } catch (reason) {
      crypto.warn('failed to encrypt group key', errorText(reason));
      return null;
    }
  }

  async function sendInvite(peerId: string, groupId: string): Promise<boolean> {
    const group = store.getGroup(groupId);
    if (!group || !links.isLinked(peerId)) return false;
    const key = store.groupKey(groupId);
    const invite = await buildInvite(peerId, group, key);
    if (invite === null) {
      crypto.info(`group key for ${peerTag(groupId)} to ${peerTag(peerId)} waits for its verified key`);
      return false;
    }
    if (!kit.trySend(peerId, kit.wire(invite), `failed to send group invite to ${peerTag(peerId)}`)) return false;
    let sent = sentOnLink.get(peerId);
    if (!sent) {
      sent = new Map<string, string>();
      sentOnLink.set(peerId, sent);
    }
    sent.set(groupId, `${key ?? ''}|${deps.getPeerX25519Key(peerId) ?? ''}`);
    return true;
  }

  async function resendGroupKeys(peerId: string): Promise<void> {
    const me = kit.localId();
    const other = peerId.toLowerCase();
    if (!me || other === me) return;
    for (const groupId of store.sharedGroups(other)) {
      const key = store.groupKey(groupId);
      const marker = `${key ?? ''}|${deps.getPeerX25519Key(other) ?? ''}`;
      if (sentOnLink.get(other)?.get(groupId) === marker) continue;
      try {
        if (await sendInvite(other, groupId)) crypto.info(`re-sent group key for ${peerTag(groupId)} to ${peerTag(other)}`);
      } catch (reason) {
        crypto.warn(`failed to re-send group key for ${peerTag(groupId)} to ${peerTag(other)}`, errorText(reason));
      }
    }
  }

  /** The sender's key, waited for a while: its key exchange may still be being checked. */
  async function waitForKey(peerId: string): Promise<string | undefined> {
    if (!deps.whenPeerKeyUsable) return undefined;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), deps.keyWaitMs ?? 5_000);
    try {
      return (await deps.whenPeerKeyUsable(peerId, abort.signal)) ?? undefined;
    } finally {
      clearTimeout(timer);
    }
  }

  async function openInviteKey(sender: string, invite: GroupInvite): Promise<string | undefined> {
    if (invite.encryptedGroupKey === undefined) return invite.groupKey;
    const senderKey = deps.getPeerX25519Key(sender) ?? (await waitForKey(sender));
    if (senderKey === undefined) {
      crypto.info(`group key from ${peerTag(sender)} kept closed — no verified key for it yet`);
      return undefined;
    }
    try {
      return await deps.messages.bodies.openRequest({
        remoteX25519PublicHex: senderKey,
        remotePeerId: sender,
        ciphertextHex: invite.encryptedGroupKey,
      });
    } catch (reason) {
      crypto.warn('failed to decrypt group key', errorText(reason));
      return undefined;
    }
  }

  /**
   * Why an invitation to a group we do not hold is refused, or null to take
   * it: it must list us, come from the group's creator, that creator must be
   * a contact (or our own device), and we hold at most 200 groups others made.
   */
  function newGroupRefusal(sender: string, invite: GroupInvite, members: readonly string[], me: string): string | null {
    if (!members.includes(me)) return 'it does not list us';
    if (normalizePeerId(invite.group.creatorPeerId) !== sender) return 'only its creator brings us into a group';
    if (sender !== me && !deps.isContact(sender)) return 'its creator is not a contact';
    if (store.invitedGroupCount() >= MAX_INVITED_GROUPS) return `${MAX_INVITED_GROUPS} groups by invitation held`;
    return null;
  }

  /** One line per peer and reason while its link lasts: a flood of invitations logs once. */
  function logRefusal(sender: string, reason: string): void {
    let reasons = refusalsLogged.get(sender);
    if (!reasons) refusalsLogged.set(sender, (reasons = new Set()));
    if (reasons.has(reason)) return;
    reasons.add(reason);
    crSync.warn(`ignored group invite from ${peerTag(sender)} — ${reason}`);
  }

  /** Holds the invitation's group, new or known; undefined when it is not taken. */
  function admitGroup(sender: string, invite: GroupInvite, me: string): Group | undefined {
    const groupId = invite.group.id;
    const members = normalizeMembers(invite.group.members);
    const group = store.getGroup(groupId);
    if (!group) {
      const refusal = newGroupRefusal(sender, invite, members, me);
      if (refusal !== null) {
        logRefusal(sender, refusal);
        return undefined;
      }
      store.addGroupIfNew({ id: groupId, name: invite.group.name, members, creatorPeerId: sender });
      crSync.info(`received group invite: ${cappedGroupName(invite.group.name)} from ${peerTag(sender)}`);
    } else if (group.creatorPeerId !== undefined && group.creatorPeerId === sender) {
      const dropped = store.narrowMembers(groupId, members);
      if (dropped.length > 0) crSync.info(`group ${peerTag(groupId)}: ${dropped.length} members no longer listed by its creator`);
    }
    return store.getGroup(groupId);
  }

  async function receiveInvite(sender: string, invite: GroupInvite): Promise<void> {
    const me = kit.localId();
    const groupId = invite.group.id;
    if (!me) return;
    if (store.hasLeft(groupId)) {
      crSync.debug(`ignored invitation to ${peerTag(groupId)} from ${peerTag(sender)} — we left that group`);
      return;
    }
    if (!admitGroup(sender, invite, me)) return;

    const opened = await openInviteKey(sender, invite);
    if (opened === undefined) return;
    if (!GROUP_KEY.test(opened)) {
      crypto.warn(`rejected invalid group key format from ${peerTag(sender)}`);
      kit.count('webrtc.rejected');
      return;
    }
    const key = opened.toLowerCase();
    // The invitation may have waited on the key's opening: read the group again.
    const group = store.getGroup(groupId);
    if (!group) return;
    if (!group.members.includes(sender)) {
      crypto.warn(`rejected group key from ${peerTag(sender)} — not a member of ${group.name}`);
      return;
    }
    const held = store.groupKey(groupId);
    if (held === key) return;
    if (held !== undefined && group.creatorPeerId !== sender) {
      crypto.warn(`rejected group key from ${peerTag(sender)} — not the group creator`);
      return;
    }
    await store.setGroupKey(groupId, key);
    crypto.info(`received group key for ${group.name}`);
  }

  return {
    buildInvite,
    sendInvite,
    resendGroupKeys,
    handlers: {
      'group-invite': (_ctx, peerId, envelope) => {
        const sender = peerId.toLowerCase();
        return kit.invitesInTurn.run(envelope.group.id, () =>
          receiveInvite(sender, envelope).catch((reason: unknown) => kit.log.webrtc.warn('group invite failed:', errorText(reason))),
        );
      },
    },
    redistribute(peerId) {
      void resendGroupKeys(peerId).catch((reason: unknown) => crypto.warn('failed to redistribute group keys:', errorText(reason)));
    },
    forgetLink(peerId) {
      sentOnLink.delete(peerId.toLowerCase());
      refusalsLogged.delete(peerId.toLowerCase());
    },
  };
}
