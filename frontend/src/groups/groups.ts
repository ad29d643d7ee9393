import type { SessionModule } from '../messaging/clientSession';
import { MessageTooLongError } from '../messaging/conversations';
import type { HandlerTable, IdentityRef, PeerLinks } from '../messaging/dispatcher';
import { MAX_BODY_CHARS, wire as defaultWire, type Envelope, type EnvelopeOf } from '../messaging/envelope';
import { newUlid, type ChatMessage, type MessageStore, type NativeCall } from '../messaging/messageStore';
import type { ReceiptSender } from '../messaging/receiptSender';
import { errorText } from '../services/commands';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import { normalizePeerId } from '../trust/peerIds';
import { normalizeMembers, type Group, type GroupStore } from './groupStore';

const GROUP_KEY = /^[0-9a-fA-F]{64}$/;

/** What the groups need from the session; functions are read when used. */
export interface GroupDeps {
  store: GroupStore;
  messages: MessageStore;
  links: PeerLinks;
  identity(): IdentityRef | null;
  /** The peer's verified (or pinned and undisputed) X25519 key. */
  getPeerX25519Key(peerId: string): string | undefined;
  /**
   * Resolves with the peer's key once usable, or null when `signal` aborts
   * first (the session's `peerKeys.whenUsable` fits). An invitation that
   * overtook the sender's key exchange waits for it this way.
   */
  whenPeerKeyUsable?(peerId: string, signal: AbortSignal): Promise<string | null>;
  /** How long an invitation waits for its sender's key (ms). */
  keyWaitMs?: number;
  /** The paced receipt sender the direct conversations use. */
  receipts: ReceiptSender;
  call: NativeCall;
  wire?: (envelope: Envelope) => string;
  newId?: () => string;
  count?: (name: CounterName) => void;
  log?: { crypto?: CategoryLogger; 'cr-sync'?: CategoryLogger; webrtc?: CategoryLogger };
}

export type GroupInvite = EnvelopeOf<'group-invite'>;

export interface Groups {
  readonly store: GroupStore;
  createGroup(name: string, memberIds: readonly string[]): Promise<Group>;
  /**
   * The invitation for `peerId`: the key sealed for it, or no key when the
   * group has none. Null when the group has a key and the peer's key is not
   * known (or sealing failed): the key never travels in plain, the
   * invitation waits for the peer's verified key.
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
  /** Link-open step 5. */
  onLinkOpen(peerId: string): void;
  onLinkClose(peerId: string): void;
  /** The peer's key was verified or acknowledged: invitations that waited for it go now. */
  onKeyVerified(peerId: string): void;
  /** Opens a group body with the current or an earlier key. */
  openGroupBody(groupId: string, ciphertextHex: string): Promise<string>;
  readonly sessionModule: SessionModule;
}

/**
 * Group lifecycle and group messages. Keys travel only sealed for their
 * recipient. The recorded creator alone removes members and changes a held
 * group's key; other members only fill in a missing key. A group's
 * invitations are applied one at a time in arrival order, and the creator's
 * removals run one at a time.
 */
export function createGroups(deps: GroupDeps): Groups {
  const { store, messages, links } = deps;
  const wire = deps.wire ?? defaultWire;
  const count = deps.count ?? incrementCounter;
  const crypto = deps.log?.crypto ?? log.crypto;
  const crSync = deps.log?.['cr-sync'] ?? log['cr-sync'];
  const webrtc = deps.log?.webrtc ?? log.webrtc;
  const newId = deps.newId ?? (() => newUlid(Date.now()));
  /** Per group, the invitation handling or removal running now. */
  const inviteChains = new Map<string, Promise<unknown>>();
  const removalChains = new Map<string, Promise<unknown>>();
  /** Per linked peer: group id → "group key|peer key" already sent on this link. */
  const sentOnLink = new Map<string, Map<string, string>>();

  const localId = (): string | null => deps.identity()?.public_key.toLowerCase() ?? null;

  function serial<T>(chains: Map<string, Promise<unknown>>, id: string, work: () => Promise<T>): Promise<T> {
    const next = (chains.get(id) ?? Promise.resolve()).then(work, work);
    const settled = next.catch(() => undefined);
    chains.set(id, settled);
    void settled.then(() => {
      if (chains.get(id) === settled) chains.delete(id);
    });
    return next;
  }

  function trySend(peerId: string, text: string, failure: string): boolean {
    try {
      return links.send(peerId, text);
    } catch (reason) {
      webrtc.warn(failure, errorText(reason));
      return false;
    }
  }

  function fanOut(groupId: string, text: string): boolean {
    const group = store.getGroup(groupId);
    const me = localId();
    if (!group) return false;
    let reached = false;
    for (const member of group.members) {
      if (member === me || !links.isLinked(member)) continue;
      if (trySend(member, text, 'failed to send group message')) reached = true;
    }
    return reached;
  }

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
      const encryptedGroupKey = await deps.call<string>('encrypt_for_peer', {
        remoteX25519PublicHex: peerKey,
        remotePeerId: peerId,
        plaintext: key,
      });
      return { type: 'group-invite', group: inviteRecord(group), encryptedGroupKey };
    } catch (reason) {
      crypto.warn('failed to encrypt group key', errorText(reason));
      return null;
    }
  }

  /** Sends the group's invitation to one peer; true when it left. */
  async function sendInvite(peerId: string, groupId: string): Promise<boolean> {
    const group = store.getGroup(groupId);
    if (!group || !links.isLinked(peerId)) return false;
    const key = store.groupKey(groupId);
    const invite = await buildInvite(peerId, group, key);
    if (invite === null) {
      crypto.info(`group key for ${peerTag(groupId)} to ${peerTag(peerId)} waits for its verified key`);
      return false;
    }
    if (!trySend(peerId, wire(invite), `failed to send group invite to ${peerTag(peerId)}`)) return false;
    let sent = sentOnLink.get(peerId);
    if (!sent) {
      sent = new Map();
      sentOnLink.set(peerId, sent);
    }
    sent.set(groupId, `${key ?? ''}|${deps.getPeerX25519Key(peerId) ?? ''}`);
    return true;
  }

  async function createGroup(name: string, memberIds: readonly string[]): Promise<Group> {
    const me = localId();
    if (!me) throw new Error('no identity');
    const invited = normalizeMembers(memberIds).filter((p) => p !== me);
    let key: string;
    try {
      key = await deps.call<string>('generate_group_key');
      if (!GROUP_KEY.test(key)) throw new Error('not a group key');
    } catch (reason) {
      crypto.warn('failed to generate group key:', errorText(reason));
      throw new Error(`failed to generate group key: ${errorText(reason)}`, { cause: reason });
    }
    const group = store.createGroupRecord({ id: newId(), name, members: [me, ...invited], creatorPeerId: me }, key);
    for (const peerId of invited) {
      if (links.isLinked(peerId)) await sendInvite(peerId, group.id);
    }
    crSync.info(`created group ${peerTag(group.id)} with ${invited.length} members`);
    return group;
  }

  /**
   * The body a group send carries: sealed under the group's current key when
   * it holds one. Null (logged) when sealing fails: nothing is sent then.
   */
  async function sealForGroup(groupId: string, text: string, what: 'message' | 'edit'): Promise<{ body: string; encrypted: boolean } | null> {
    const key = store.groupKey(groupId);
    if (key === undefined) return { body: text, encrypted: false };
    try {
      return { body: await deps.call<string>('encrypt_group_message', { keyHex: key, plaintext: text }), encrypted: true };
    } catch (reason) {
      crypto.error(`group encryption failed — ${what} not sent:`, errorText(reason));
      return null;
    }
  }

  async function sendGroupMessage(groupId: string, text: string, replyTo?: string): Promise<ChatMessage | null> {
    const identity = deps.identity();
    if (!identity) return null;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    if (!store.isGroup(groupId)) return null;
    const sealed = await sealForGroup(groupId, text, 'message');
    if (sealed === null) return null;
    const { body, encrypted } = sealed;
    const message = messages.newMessage({
      senderPeerId: identity.public_key.toLowerCase(),
      senderName: identity.display_name ?? '',
      recipientPeerId: groupId,
      body,
      encrypted,
      messageType: 'text',
      replyTo,
    });
    // Our own text is known: the screen shows it without opening it again.
    if (encrypted) messages.cacheDecryptedBody(message, text);
    messages.addMessage(message);
    count('messages.sent');
    if (fanOut(groupId, wire({ type: 'chat', message }))) messages.markSent(message.id);
    return message;
  }

  function sendGroupReaction(groupId: string, messageId: string, emoji: string): void {
    const me = localId();
    if (!me || !store.isGroup(groupId)) return;
    let action: 'add' | 'remove';
    if (messages.hasReacted(messageId, emoji, me)) {
      messages.removeReaction(messageId, emoji, me);
      action = 'remove';
    } else {
      messages.addReaction(messageId, emoji, me);
      action = 'add';
    }
    fanOut(groupId, wire({ type: 'message-reaction', messageId, emoji, action }));
  }

  async function sendGroupEditMessage(groupId: string, messageId: string, text: string): Promise<boolean> {
    if (!deps.identity()) return false;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    if (!store.isGroup(groupId)) return false;
    const sealed = await sealForGroup(groupId, text, 'edit');
    if (sealed === null) return false;
    const { body, encrypted } = sealed;
    messages.editMessage(messageId, body, encrypted);
    fanOut(groupId, wire({ type: 'message-edit', messageId, newBody: body, encrypted }));
    return true;
  }

  function sendGroupDeleteMessage(groupId: string, messageId: string): void {
    if (!localId() || !store.isGroup(groupId)) return;
    messages.deleteMessage(messageId);
    fanOut(groupId, wire({ type: 'message-deleted', messageIds: [messageId] }));
  }

  function sendGroupReadReceipts(groupId: string): void {
    const me = localId();
    if (!me || !store.isGroup(groupId)) return;
    messages.clearUnread(groupId);
    for (const [sender, ids] of messages.groupMessagesBySender(groupId, me)) {
      deps.receipts.send(sender, 'message-read', ids);
    }
  }

  function removeGroupMember(groupId: string, peerId: string): Promise<boolean> {
    const me = localId();
    const removed = normalizePeerId(peerId);
    if (!me || removed === null) return Promise.resolve(false);
    return serial(removalChains, groupId, async () => {
      const group = store.getGroup(groupId);
      if (!group || group.creatorPeerId !== me) {
        crSync.warn(`cannot remove ${peerTag(removed)} from ${peerTag(groupId)} — only the group creator removes members`);
        return false;
      }
      if (removed === me || !store.removeMember(groupId, removed)) return false;
      try {
        const key = await deps.call<string>('generate_group_key');
        if (!GROUP_KEY.test(key)) throw new Error('not a group key');
        await store.setGroupKey(groupId, key);
        crypto.info(`rotated group key after removing ${peerTag(removed)}`);
      } catch (reason) {
        crypto.warn('failed to rotate group key:', errorText(reason));
      }
      fanOut(groupId, wire({ type: 'group-member-removed', groupId, removedPeerId: removed }));
      const remaining = store.getGroup(groupId)?.members ?? [];
      for (const member of remaining) {
        if (member !== me && links.isLinked(member)) await sendInvite(member, groupId);
      }
      return true;
    });
  }

  async function leaveGroup(groupId: string): Promise<void> {
    if (!localId() || !store.isGroup(groupId)) return;
    fanOut(groupId, wire({ type: 'group-leave', groupId }));
    await store.markLeft(groupId);
    await store.deleteGroup(groupId);
    crSync.info(`left group ${peerTag(groupId)}`);
  }

  async function resendGroupKeys(peerId: string): Promise<void> {
    const me = localId();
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

  // ---- receiving -------------------------------------------------------------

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
    if (invite.encryptedGroupKey !== undefined) {
      const senderKey = deps.getPeerX25519Key(sender) ?? (await waitForKey(sender));
      if (senderKey === undefined) {
        crypto.info(`group key from ${peerTag(sender)} kept closed — no verified key for it yet`);
        return undefined;
      }
      try {
        return await deps.call<string>('decrypt_from_peer', {
          remoteX25519PublicHex: senderKey,
          remotePeerId: sender,
          ciphertextHex: invite.encryptedGroupKey,
        });
      } catch (reason) {
        crypto.warn('failed to decrypt group key', errorText(reason));
        return undefined;
      }
    }
    return invite.groupKey;
  }

  async function receiveInvite(sender: string, invite: GroupInvite): Promise<void> {
    const me = localId();
    const groupId = invite.group.id;
    if (!me) return;
    if (store.hasLeft(groupId)) {
      crSync.debug(`ignored invitation to ${peerTag(groupId)} from ${peerTag(sender)} — we left that group`);
      return;
    }
    const members = normalizeMembers(invite.group.members);
    let group = store.getGroup(groupId);
    if (!group) {
      if (!members.includes(me)) {
        crSync.warn(`ignored group invite from ${peerTag(sender)} — it does not list us`);
        return;
      }
      const creator = normalizePeerId(invite.group.creatorPeerId);
      const record: Group = { id: groupId, name: invite.group.name, members };
      if (creator !== null) record.creatorPeerId = creator;
      store.addGroupIfNew(record);
      crSync.info(`received group invite: ${invite.group.name} from ${peerTag(sender)}`);
    } else if (group.creatorPeerId !== undefined && group.creatorPeerId === sender) {
      const dropped = store.narrowMembers(groupId, members);
      if (dropped.length > 0) crSync.info(`group ${peerTag(groupId)}: ${dropped.length} members no longer listed by its creator`);
    }
    group = store.getGroup(groupId);
    if (!group) return;

    const opened = await openInviteKey(sender, invite);
    if (opened === undefined) return;
    if (!GROUP_KEY.test(opened)) {
      crypto.warn(`rejected invalid group key format from ${peerTag(sender)}`);
      count('webrtc.rejected');
      return;
    }
    const key = opened.toLowerCase();
    // The invitation may have waited on the key's opening: read the group again.
    group = store.getGroup(groupId);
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

  function receiveRemoved(sender: string, groupId: string, removedPeerId: string): void {
    const group = store.getGroup(groupId);
    const removed = normalizePeerId(removedPeerId);
    if (removed === null) {
      webrtc.warn('rejected invalid group-member-removed from', peerTag(sender));
      count('webrtc.rejected');
      return;
    }
    if (!group) return;
    if (group.creatorPeerId === undefined) {
      webrtc.warn(`rejected group-member-removed from ${peerTag(sender)} — the group has no recorded creator`);
      count('webrtc.rejected');
      return;
    }
    if (group.creatorPeerId !== sender) {
      webrtc.warn(`rejected group-member-removed from ${peerTag(sender)} — not the group creator`);
      count('webrtc.rejected');
      return;
    }
    if (store.removeMember(groupId, removed)) crSync.info(`member removed from group ${peerTag(groupId)}`);
  }

  function receiveLeave(sender: string, groupId: string): void {
    if (store.removeMember(groupId, sender)) crSync.info(`${peerTag(sender)} left group ${peerTag(groupId)}`);
  }

  function guarded(what: string, run: () => void | Promise<void>): Promise<void> {
    return Promise.resolve()
      .then(run)
      .catch((reason: unknown) => webrtc.warn(`${what} failed:`, errorText(reason)));
  }

  const handlers: HandlerTable = {
    'group-invite': (_ctx, peerId, envelope) => {
      const sender = peerId.toLowerCase();
      return serial(inviteChains, envelope.group.id, () => guarded('group invite', () => receiveInvite(sender, envelope)));
    },
    'group-member-removed': (_ctx, peerId, envelope) =>
      guarded('group-member-removed', () => receiveRemoved(peerId.toLowerCase(), envelope.groupId, envelope.removedPeerId)),
    'group-leave': (_ctx, peerId, envelope) => guarded('group-leave', () => receiveLeave(peerId.toLowerCase(), envelope.groupId)),
  };

  function redistribute(peerId: string): void {
    void resendGroupKeys(peerId).catch((reason: unknown) => crypto.warn('failed to redistribute group keys:', errorText(reason)));
  }

  const onLinkOpen = (peerId: string): void => redistribute(peerId);
  const onLinkClose = (peerId: string): void => {
    sentOnLink.delete(peerId.toLowerCase());
  };
  const onKeyVerified = (peerId: string): void => {
    if (links.isLinked(peerId)) redistribute(peerId);
  };

  return {
    store,
    createGroup,
    buildInvite,
    fanOut,
    sendGroupMessage,
    sendGroupReaction,
    sendGroupEditMessage,
    sendGroupDeleteMessage,
    sendGroupReadReceipts,
    removeGroupMember,
    leaveGroup,
    resendGroupKeys,
    handlers,
    onLinkOpen,
    onLinkClose,
    onKeyVerified,
    openGroupBody: (groupId, ciphertextHex) => store.openGroupBody(groupId, ciphertextHex),
    sessionModule: {
      handlers,
      startup: { 2: () => store.loadGroups() },
      linkOpen: { 5: onLinkOpen },
      linkClose: onLinkClose,
      keyExchange: { onKeyVerified },
    },
  };
}
