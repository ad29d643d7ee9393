import { browserMediaPlatform, chooseDevice, chosenDevice, createCalls, loadAudioDevices, type Calls, type MediaPlatform } from '../../calls';
import { createGroups, GroupStore, type Groups } from '../../groups';
import { ClientSession, type ClientSessionOptions, type IdentityInfo } from '../../messaging/clientSession';
import { createConversations, type ConversationDeps, type Conversations } from '../../messaging/conversations';
import { MessageStore } from '../../messaging/messageStore';
import { PeerAliases } from '../../messaging/peerAliases';
import { PeerVersions } from '../../messaging/peerVersions';
import { startMainSession } from '../../messaging/startGate';
import { installHoldTestHooks } from '../../messaging/testHooks';
import { wire } from '../../messaging/envelope';
import { TypingTracker } from '../../messaging/typingTracker';
import { invoke } from '../../services/commands';
import { workerInvoke } from '../../services/workerCommands';
import { createEventStore, type ReadableStore } from '../../services/eventStore';
import { log } from '../../services/logger';
import { browserLocalStorage } from '../../services/storage';
import type { NativeInvoke } from '../../services/nativeCommands';
import { notifyContactAccepted, notifyContactRequest, notifyIncomingMessage } from '../../services/notifications';
import { botAutoApproveEnabled } from '../../services/preferences';
import { BlockList, createTrust, type Trust, type TrustDeps } from '../../trust';
import { createReplication, type Replication } from '../../sync';
import type { ChatApi, GroupApi } from '../chat/chatApi';
import { createChatApi } from '../chat/createChatApi';
import { createRequestsApi } from '../sidebar/requestsApi';
import { createTrustApi } from '../trust/trustApi';
import { contactCandidates, groupInfos } from '../groups/groupInfos';
import { createTransferManager, type TransferManager } from '../../transfer';
import { installTransferTestHooks, transferTestTap } from '../transfer/transferTestHooks';
import { installGroupTestHooks } from '../groups/groupTestHooks';
import { callsApiOf } from '../calls/callsApi';
import { installCallTestHooks } from '../calls/callTestHooks';

/** Platform pieces the modules take besides the session's own (tests pass fakes). */
export interface ComposeOptions extends Omit<ClientSessionOptions, 'call' | 'modules'> {
  /** Native calls, typed by the command map; `invoke` by default. */
  call?: NativeInvoke;
  /** Idle scheduling of the message store's eviction passes. */
  scheduleIdle?: (callback: () => void) => void;
  /** Contact notifications; the platform's by default. */
  notifyRequest?: TrustDeps['notifyRequest'];
  notifyAccepted?: TrustDeps['notifyAccepted'];
  /** Message notifications; the platform's by default. */
  notifyMessage?: ConversationDeps['notify'];
  /** Starts the composed session; `startMainSession` by default. */
  start?: (session: ClientSession) => Promise<IdentityInfo | null>;
  /** Reloads the front end (after an identity reset). */
  reload?: () => void;
  /** Camera, microphone and screen capture; the browser's by default. */
  media?: MediaPlatform;
}

/**
 * The running session of the main screen with the stores the screens read:
 * messages, conversations, typing, contacts and trust, groups.
 */
export interface MainSession {
  readonly session: ClientSession;
  readonly messages: MessageStore;
  readonly conversations: Conversations;
  /** Replication with our other devices: its push, and the sidebar's count while history comes in. */
  readonly replication: Replication;
  readonly typing: TypingTracker;
  readonly typingPeerIds: ReadableStore<ReadonlySet<string>>;
  readonly trust: Trust;
  readonly groups: Groups;
  readonly calls: Calls;
  readonly transfers: TransferManager;
  /** The application version each linked peer announced in its key exchange. */
  readonly peerVersions: ReadonlyMap<string, string>;
  /** Resolves once start-up read the identity (null: none, or the session ended first). */
  readonly identity: Promise<IdentityInfo | null>;
  /** What the chat screens use. */
  readonly chatApi: ChatApi;
  end(): void;
}

/** A store over a value that the owner replaces. */
function valueStore<T>(initial: T): ReadableStore<T> & { set(value: T): void } {
  const events = createEventStore();
  let value = initial;
  return {
    subscribe: events.subscribe,
    getSnapshot: () => value,
    set(next) {
      value = next;
      events.notify();
    },
  };
}

/**
 * Builds the client session and the domain modules around it, each module
 * given what it needs of the session, and starts it. The session runs the
 * modules' steps in its own order (see `sessionModule.ts`): the groups, the
 * history and the contacts load at start-up; a new link gets the catch-up,
 * the group keys, the contact messages and the queued messages; a closed
 * link clears typing, waiting receipts, group links and the peer's version.
 */
export function composeSession(options: ComposeOptions = {}): MainSession {
  const call = options.call ?? invoke;
  // Asked by the session and its links at each offer and envelope; loaded with the contacts.
  const blocked = new BlockList({ call });
  const session = new ClientSession({ ...options, call, isBlockedPeer: (peerId) => blocked.isBlocked(peerId) });
  const links = session.senders;
  const identity = () => session.state.identity;
  const { getPeerX25519Key, isBot } = session;

  const groupStore = new GroupStore({ call, localPeerId: () => identity()?.public_key ?? null });
  // Identity rotations (ours, and the peers' the user acknowledged): an old id stands for the new one.
  const aliases = new PeerAliases(() => identity()?.public_key ?? null);
  // Every write of a message, status or reaction tells our other devices (made below).
  let replication: Replication | null = null;
  const messages = new MessageStore({
    call,
    onStored: () => replication?.pushToOwnDevices(),
    scheduleIdle: options.scheduleIdle,
    isKnownGroup: (id) => groupStore.isGroup(id),
    aliases,
    // Sealed bodies open with the other party's key (and our key pair of the id the message
    // names, a former one after a rotation), group bodies with the group's keys.
    bodyKeys: {
      localPeerId: () => identity()?.public_key,
      peerKey: getPeerX25519Key,
      groupKeys: (id) => groupStore.groupKeys(id),
      formerLocalKey: (id) => aliases.formerLocalKey(id),
    },
  });
  const typingPeerIds = valueStore<ReadonlySet<string>>(new Set());
  const typing = new TypingTracker((peers) => typingPeerIds.set(peers));

  const trust = createTrust({
    call,
    keys: session.peerKeys,
    links,
    linkedPeers: () => [...session.state.connectedPeerIds],
    identity,
    aliases,
    isBot,
    botAutoApprove: botAutoApproveEnabled,
    notifyRequest: options.notifyRequest ?? notifyContactRequest,
    notifyAccepted: options.notifyAccepted ?? notifyContactAccepted,
    blocked,
  });

  const conversations = createConversations({
    store: messages,
    typing,
    links,
    identity,
    contacts: trust.contacts,
    getPeerX25519Key,
    // A bot that announced itself and never sent a key exchange: no key is held or disputed for it.
    acceptsUnsealed: (peerId) => isBot(peerId) && session.peerKeyState(peerId).state === 'none',
    sharedGroups: groupStore.sharedGroups,
    isGroupMember: groupStore.isGroupMember,
    groupKey: groupStore.groupKey,
    currentPeerId: (peerId) => aliases.current(peerId),
    call,
    notify: options.notifyMessage ?? ((notice) => notifyIncomingMessage(notice, (request) => messages.bodies.openRequest(request))),
    pushToOwnDevices: () => replication?.pushToOwnDevices(),
  });

  const sync = createReplication({
    call,
    links,
    store: messages,
    localPeerId: () => identity()?.public_key.toLowerCase() ?? null,
    localSiteId: () => session.whenSiteIdRead(),
    requestHistory: (peerId) => void conversations.requestHistory(peerId),
  });
  replication = sync;

  const groups = createGroups({
    store: groupStore,
    messages,
    links,
    identity,
    isContact: (peerId) => trust.contacts.isAccepted(peerId),
    getPeerX25519Key,
    whenPeerKeyUsable: (peerId, signal) => session.peerKeys.whenUsable(peerId, signal),
    receipts: conversations.receipts,
    call,
  });

  const storage = options.storage ?? browserLocalStorage;
  const media = options.media ?? browserMediaPlatform();
  const calls = createCalls({
    links,
    mediaLink: (peerId) => {
      const link = session.connections?.get(peerId);
      return link?.isAlive() ? link : undefined;
    },
    isBot,
    iceServers: () => session.iceServers,
    createPeerConnection: options.createPeerConnection,
    media,
    storage,
    timers: options.timers,
    now: Date.now,
    log: log.webrtc,
    wire,
  });

  const transfers = createTransferManager({
    call,
    // Slices go through the command worker where there is one (browser mode), off the main thread.
    bulkCall: options.call ? undefined : (workerInvoke() ?? undefined),
    links,
    localPeerId: () => identity()?.public_key ?? null,
    localName: () => identity()?.display_name ?? 'You',
    peerName: (peerId) => session.state.peers.find((p) => p.peerId === peerId)?.displayName || peerId.slice(0, 8),
    recordOffer: (fields) => void messages.addMessage(messages.newFileOfferMessage(fields)),
    alterOutgoingSlice: transferTestTap(),
  });

  const peerVersions = new PeerVersions();
  session.use(
    groups.sessionModule,
    conversations.sessionModule,
    sync.sessionModule,
    trust.sessionModule,
    peerVersions.module,
    calls.sessionModule,
    transfers.sessionModule,
  );
  const started = (options.start ?? startMainSession)(session);

  const groupApi: GroupApi = {
    groups: groupInfos(groupStore),
    contacts: contactCandidates(trust),
    createGroup: (name, memberIds) => groups.createGroup(name, memberIds),
    sendGroupMessage: (groupId, text, replyTo) => groups.sendGroupMessage(groupId, text, replyTo),
    sendGroupReaction: (groupId, messageId, emoji) => groups.sendGroupReaction(groupId, messageId, emoji),
    sendGroupEditMessage: (groupId, messageId, text) => groups.sendGroupEditMessage(groupId, messageId, text),
    sendGroupDeleteMessage: (groupId, messageId) => groups.sendGroupDeleteMessage(groupId, messageId),
    sendGroupReadReceipts: (groupId) => groups.sendGroupReadReceipts(groupId),
    removeGroupMember: (groupId, peerId) => groups.removeGroupMember(groupId, peerId),
    leaveGroup: (groupId) => groups.leaveGroup(groupId),
  };
  const chatApi = createChatApi({
    session,
    messages,
    conversations,
    typingPeerIds,
    call,
    peerVersion: (peerId) => peerVersions.get(peerId),
    network: {
      knownServers: () => session.knownServers,
      preferredServer: () => session.preferredServer,
      switchNode: (url) => session.switchNode(url),
      clearKnownServers: session.clearKnownServers,
      clearPreferredServer: session.clearPreferredServer,
    },
    groups: groupApi,
    trust: createTrustApi(trust, call),
    requests: createRequestsApi({
      strangers: conversations.strangers,
      trust,
      closeLink: (peerId) => session.connections?.closeAndRemove(peerId),
      relink: (peerId) => {
        if (session.state.peers.some((p) => p.peerId === peerId)) session.connections?.connect(peerId);
      },
    }),
    calls: callsApiOf(calls.controller, {
      loadAudioDevices: () => loadAudioDevices(media),
      chosenDevice: (kind) => chosenDevice(storage, kind),
      chooseDevice: (kind, deviceId) => chooseDevice(storage, kind, deviceId),
    }),
    transfers,
    reload: options.reload,
    syncProgress: sync.progress,
  });

  installGroupTestHooks({ groups, messages, trust });
  installHoldTestHooks(conversations.strangers);
  installCallTestHooks(calls.controller);
  installTransferTestHooks(transfers);

  let ended = false;
  return {
    session,
    messages,
    conversations,
    replication: sync,
    typing,
    typingPeerIds,
    trust,
    groups,
    calls,
    transfers,
    peerVersions: peerVersions.all,
    identity: started,
    chatApi,
    end() {
      if (ended) return;
      ended = true;
      session.end();
      conversations.destroy();
      typing.destroy();
    },
  };
}
