import { createGroups, GroupStore, type Groups } from '../../groups';
import { ClientSession, type ClientSessionOptions, type IdentityInfo, type SessionModule } from '../../messaging/clientSession';
import { createConversations, type ConversationDeps, type Conversations } from '../../messaging/conversations';
import type { PeerLinks } from '../../messaging/dispatcher';
import { MessageStore, type NativeCall } from '../../messaging/messageStore';
import { startMainSession } from '../../messaging/startGate';
import { TypingTracker } from '../../messaging/typingTracker';
import { invoke } from '../../services/commands';
import { createEventStore, type ReadableStore } from '../../services/eventStore';
import { notifyContactAccepted, notifyContactRequest } from '../../services/notifications';
import { botAutoApproveEnabled } from '../../services/preferences';
import { createTrust, type Trust, type TrustDeps } from '../../trust';
import type { ChatApi, GroupApi } from '../chat/chatApi';
import { createChatApi } from '../chat/createChatApi';
import { createTrustApi } from '../trust/trustApi';
import { contactCandidates, groupInfos } from '../groups/groupInfos';
import { installGroupTestHooks } from '../groups/groupTestHooks';

/** Platform pieces the modules take besides the session's own (tests pass fakes). */
export interface ComposeOptions extends ClientSessionOptions {
  /** Idle scheduling of the message store's eviction passes. */
  scheduleIdle?: (callback: () => void) => void;
  /** Contact notifications; the platform's by default. */
  notifyRequest?: TrustDeps['notifyRequest'];
  notifyAccepted?: TrustDeps['notifyAccepted'];
  /** Message notifications; the platform's by default. */
  notifyMessage?: ConversationDeps['notify'];
  /** Creates and starts the client session; `startMainSession` by default. */
  start?: (options: ClientSessionOptions) => { session: ClientSession; identity: Promise<IdentityInfo | null> };
  /** Reloads the front end (after an identity reset). */
  reload?: () => void;
}

/**
 * The running session of the main screen with the stores the screens read:
 * messages, conversations, typing, contacts and trust, groups.
 */
export interface MainSession {
  readonly session: ClientSession;
  readonly messages: MessageStore;
  readonly conversations: Conversations;
  readonly typing: TypingTracker;
  readonly typingPeerIds: ReadableStore<ReadonlySet<string>>;
  readonly trust: Trust;
  readonly groups: Groups;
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
 * Builds the domain modules around one client session and starts it. The
 * session runs the modules' steps in its own order: start-up loads (groups
 * and their keys, then messages, then contacts with their one-time
 * migration), the link-open steps (history catch-up, group keys, contacts,
 * the flush of queued messages) and the link-close steps (typing mark,
 * waiting receipts, group links).
 *
 * The modules need the session and the session takes the modules: they
 * read it late, through `current`, and find nothing before it exists.
 */
export function composeSession(options: ComposeOptions = {}): MainSession {
  const call: NativeCall = options.call ?? invoke;
  let current: ClientSession | null = null;
  const links: PeerLinks = {
    send: (peerId, text) => current?.sendContext().connMgr.send(peerId, text) ?? false,
    isLinked: (peerId) => current?.sendContext().connMgr.isLinked(peerId) ?? false,
  };
  const identity = () => current?.state.identity ?? null;
  const getPeerX25519Key = (peerId: string) => current?.getPeerX25519Key(peerId);
  const isBot = (peerId: string) => current?.isBot(peerId) ?? false;

  const groupStore = new GroupStore({ call, localPeerId: () => identity()?.public_key ?? null });
  const messages = new MessageStore({ call, scheduleIdle: options.scheduleIdle, isKnownGroup: (id) => groupStore.isGroup(id) });
  const typingPeerIds = valueStore<ReadonlySet<string>>(new Set());
  const typing = new TypingTracker((peers) => typingPeerIds.set(peers));

  const conversations = createConversations({
    store: messages,
    typing,
    links,
    identity,
    getPeerX25519Key,
    // A bot that announced itself and never sent a key exchange: no key is held or disputed for it.
    acceptsUnsealed: (peerId) => isBot(peerId) && current?.peerKeyState(peerId).state === 'none',
    sharedGroups: groupStore.sharedGroups,
    isGroupMember: groupStore.isGroupMember,
    groupKey: groupStore.groupKey,
    call,
    notify: options.notifyMessage,
  });

  const trust = createTrust({
    call,
    keys: {
      acknowledge: (peerId) => current?.peerKeys.acknowledge(peerId) ?? Promise.resolve(false),
      getPeerX25519Key,
      hold: (peerId, warning) => current?.peerKeys.hold(peerId, warning),
    },
    links,
    linkedPeers: () => [...(current?.state.connectedPeerIds ?? [])],
    identity,
    isBot,
    botAutoApprove: botAutoApproveEnabled,
    notifyRequest: options.notifyRequest ?? notifyContactRequest,
    notifyAccepted: options.notifyAccepted ?? notifyContactAccepted,
  });

  const groups = createGroups({
    store: groupStore,
    messages,
    links,
    identity,
    getPeerX25519Key,
    whenPeerKeyUsable: (peerId, signal) => current?.peerKeys.whenUsable(peerId, signal) ?? Promise.resolve(null),
    receipts: conversations.receipts,
    call,
  });

  const peerVersions = new Map<string, string>();
  const conversationModule: SessionModule = {
    // Until replication between devices exists, its requests are answered by the id-based catch-up.
    handlers: { ...conversations.handlers, ...conversations.replicationFallbackHandlers },
    // The newest messages are held at 3; the older pages read on while the start-up goes on, done before peers connect.
    startup: { 3: () => messages.loadMessages(), 10: () => messages.whenLoaded() },
    linkOpen: {
      3: (peerId) => {
        conversations.requestHistory(peerId);
      },
      8: (peerId) => conversations.flushQueued(peerId).then(() => undefined),
    },
    linkClose: (peerId) => {
      conversations.onLinkClose(peerId);
      peerVersions.delete(peerId);
    },
    keyExchange: {
      onKeyVerified: (peerId) => conversations.onKeyVerified(peerId),
      onDisplayName: (peerId, name) => messages.rememberDisplayName(peerId, name),
      onPeerVersion: (peerId, version) => {
        peerVersions.set(peerId, version);
      },
    },
  };

  const start = options.start ?? startMainSession;
  const started = start({ ...options, call, modules: [groups.sessionModule, conversationModule, trust.sessionModule] });
  current = started.session;
  const session = started.session;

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
    decryptGroupMessage: (groupId, message) => groups.openGroupBody(groupId, message.body),
  };
  const chatApi = createChatApi({
    session,
    messages,
    conversations,
    typingPeerIds,
    call,
    peerVersion: (peerId) => peerVersions.get(peerId),
    groups: groupApi,
    trust: createTrustApi(trust, call),
    reload: options.reload,
  });

  installGroupTestHooks({ groups, messages, trust });

  let ended = false;
  return {
    session,
    messages,
    conversations,
    typing,
    typingPeerIds,
    trust,
    groups,
    peerVersions,
    identity: started.identity,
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
