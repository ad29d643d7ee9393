import { utf8Length } from '../net/peer/rtc';
import { errorText } from '../services/commands';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { notifyIncomingMessage, type IncomingMessageNotice } from '../services/notifications';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import type { HandlerTable, IdentityRef, PeerLinks } from './dispatcher';
import {
  MAX_BODY_CHARS,
  MAX_KNOWN_IDS,
  MAX_SYNC_MESSAGES,
  wire as defaultWire,
  type ChatMessage as WireMessage,
  type Envelope,
} from './envelope';
import { FILE_OFFER, type ChatMessage, type MessageStore, type NativeCall } from './messageStore';
import { ReceiptSender } from './receiptSender';
import type { TypingTracker } from './typingTracker';

/** Raised when a text over 5 000 characters is given to a send or an edit. */
export class MessageTooLongError extends Error {
  constructor(
    readonly length: number,
    readonly max: number = MAX_BODY_CHARS,
  ) {
    super(`Message body is too long (${length} characters, max ${max})`);
    this.name = 'MessageTooLongError';
  }
}

/** Most emoji one peer may have on one message. */
export const MAX_REACTIONS_PER_PEER_PER_MESSAGE = 20;
/** Most reactions one peer may have on messages we do not hold. */
export const MAX_UNHELD_REACTIONS_PER_PEER = 500;
/** Ids sent in one `sync-request`: the newest of the conversation. */
export const SYNC_REQUEST_IDS = MAX_KNOWN_IDS;
/** Bytes of UTF-8 in one `sync-response`: the web view's channel carries at most 256 KiB. */
export const MAX_SYNC_RESPONSE_BYTES = 192 * 1024;

export interface ConversationTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ConversationLoggers {
  webrtc: CategoryLogger;
  crypto: CategoryLogger;
  'cr-sync': CategoryLogger;
}

/**
 * What the conversations need from the session. Each member is read when
 * used, so the session can hand in getters over its current state.
 */
export interface ConversationDeps {
  store: MessageStore;
  typing: TypingTracker;
  /** The peer links (the connection manager fits): `send` is true only when the text left. */
  links: PeerLinks;
  /** The unlocked identity, or null. */
  identity(): IdentityRef | null;
  /** The peer's verified (or pinned and undisputed) X25519 key; ours under our own peer id. */
  getPeerX25519Key(peerId: string): string | undefined;
  /** A peer that announced `isBot` true and sent no key exchange: it is written to unsealed. */
  acceptsUnsealed(peerId: string): boolean;
  /** Ids of the groups whose members include both the local user and the peer. */
  sharedGroups(peerId: string): readonly string[];
  /** Whether a group known locally has the peer among its members. */
  isGroupMember(groupId: string, peerId: string): boolean;
  /** The key of a group, for opening notifications of its messages. */
  groupKey?(groupId: string): string | undefined;
  call: NativeCall;
  wire?: (envelope: Envelope) => string;
  /** Shows the notification of a new message (and plays its sound) as the settings allow. */
  notify?: (notice: IncomingMessageNotice) => Promise<void>;
  /** Tells the user's own other devices that there is something new. */
  pushToOwnDevices?: () => void;
  timers?: ConversationTimers;
  /** Monotonic ms, for pacing receipts. */
  monotonicNow?: () => number;
  count?: (name: CounterName) => void;
  log?: Partial<ConversationLoggers>;
}

/** Bytes a text takes in UTF-8: the measure the data channel and the answer splits use. */
export { utf8Length };

/**
 * Splits messages into `sync-response` envelopes of at most 2 000 messages
 * and `maxBytes` of UTF-8 each. A message too large to travel alone is left
 * out (none made by a client can be).
 */
export function splitSyncResponse(
  messages: readonly ChatMessage[],
  wire: (envelope: Envelope) => string = defaultWire,
  maxBytes = MAX_SYNC_RESPONSE_BYTES,
  maxMessages = MAX_SYNC_MESSAGES,
): string[] {
  const overhead = utf8Length(wire({ type: 'sync-response', messages: [] }));
  const texts: string[] = [];
  let batch: ChatMessage[] = [];
  let bytes = overhead;
  const close = () => {
    if (batch.length > 0) texts.push(wire({ type: 'sync-response', messages: batch }));
    batch = [];
    bytes = overhead;
  };
  for (const message of messages) {
    const size = utf8Length(JSON.stringify(message));
    if (overhead + size > maxBytes) continue;
    const separator = batch.length > 0 ? 1 : 0;
    if (batch.length >= maxMessages || bytes + separator + size > maxBytes) close();
    bytes += (batch.length > 0 ? 1 : 0) + size;
    batch.push(message);
  }
  close();
  return texts;
}

export interface Conversations {
  /** The receiving handlers, for the dispatcher's table. */
  readonly handlers: HandlerTable;
  /**
   * Until replication between devices exists: a `cr-sync-request` is
   * answered by asking for history by ids. Registered by the session only
   * while no module owns `cr-sync-request`.
   */
  readonly replicationFallbackHandlers: HandlerTable;
  /** Receipts sender shared with group receipts. */
  readonly receipts: ReceiptSender;
  /** Last disappearing-timer duration each peer announced (0 forgets it). Nothing else reads it. */
  readonly disappearingTimers: ReadonlyMap<string, number>;
  sendChatMessage(peerId: string, text: string, replyTo?: string): Promise<ChatMessage | null>;
  retryMessage(peerId: string, messageId: string): Promise<void>;
  sendReaction(peerId: string, messageId: string, emoji: string): void;
  sendEditMessage(peerId: string, messageId: string, text: string): Promise<boolean>;
  sendDeleteMessage(peerId: string, messageId: string): void;
  sendReadReceipts(peerId: string): void;
  sendTypingIndicator(peerId: string, isTyping: boolean): void;
  /** Sends the peer's queued messages, sealed; resolves with how many left. */
  flushQueued(peerId: string): Promise<number>;
  /** Sends a `sync-request` with the newest ids held for the conversation and shared groups. */
  requestHistory(peerId: string): boolean;
  /** Link-open steps of this module: history catch-up (no replication) and the flush. */
  onLinkOpen(peerId: string): void;
  /** Link-close steps: the typing mark, waiting receipts and any history answer in progress. */
  onLinkClose(peerId: string): void;
  /** A key for the peer was verified (or acknowledged): what waited for it goes now. */
  onKeyVerified(peerId: string): void;
  destroy(): void;
}

/**
 * Direct conversations: sending operations and the receiving handlers of
 * `chat`, receipts, reactions, edits, deletions, typing, the disappearing
 * timer and the id-based history catch-up.
 *
 * Direct messages and edits never travel unsealed: a message written while
 * the peer's key is not known is held unsealed locally, queued, and sealed
 * when it goes out (flushed when the link opens and when the key is
 * verified). The exception is a bot that announced itself and sent no key
 * exchange, which gets unsealed text.
 */
export function createConversations(deps: ConversationDeps): Conversations {
  const { store, typing, links } = deps;
  const wire = deps.wire ?? defaultWire;
  const count = deps.count ?? incrementCounter;
  const notify = deps.notify ?? notifyIncomingMessage;
  const timers: ConversationTimers = deps.timers ?? {
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  const webrtc = deps.log?.webrtc ?? log.webrtc;
  const crypto = deps.log?.crypto ?? log.crypto;
  const crSync = deps.log?.['cr-sync'] ?? log['cr-sync'];
  const receipts = new ReceiptSender({ links, wire, timers, now: deps.monotonicNow });

  const disappearing = new Map<string, number>();
  /** Per peer: the reactions it has on messages we do not hold ("messageId\nemoji"). */
  const unheldReactions = new Map<string, Set<string>>();
  /** Peers whose flush is running, and whether another was asked meanwhile. */
  const flushing = new Map<string, { again: boolean }>();
  /** Peers to which a history answer is still being sent. */
  const answering = new Map<string, { cancelled: boolean }>();
  let destroyed = false;

  const localId = (): string | null => deps.identity()?.public_key ?? null;

  /** Sends one envelope; false when it did not leave (link closed, refused or threw). */
  function trySend(peerId: string, envelope: Envelope): boolean {
    try {
      return links.send(peerId, wire(envelope));
    } catch {
      return false;
    }
  }

  async function seal(peerId: string, key: string, text: string): Promise<string> {
    return deps.call<string>('encrypt_for_peer', { remoteX25519PublicHex: key, remotePeerId: peerId, plaintext: text });
  }

  /** An own direct text held unsealed (written before the peer's key was known). */
  function needsSealing(peerId: string, message: ChatMessage, me: string): boolean {
    return (
      !message.encrypted &&
      message.senderPeerId === me &&
      message.recipientPeerId === peerId &&
      message.messageType === 'text'
    );
  }

  /**
   * The form of a message as it may travel to the peer: an own unsealed
   * direct text is sealed now; null when that needs a key we do not have.
   */
  async function travellingForm(peerId: string, message: ChatMessage, me: string): Promise<ChatMessage | null> {
    if (!needsSealing(peerId, message, me)) return message;
    const key = deps.getPeerX25519Key(peerId);
    if (key) return { ...message, body: await seal(peerId, key, message.body), encrypted: true };
    return deps.acceptsUnsealed(peerId) ? message : null;
  }

  /** Hands a message to the link; true only when it left. Logs as the caller says. */
  function sendChat(peerId: string, message: ChatMessage, onThrow: string): boolean {
    try {
      if (links.send(peerId, wire({ type: 'chat', message }))) return true;
      webrtc.warn(`cannot send message to ${peerTag(peerId)} — no open connection`);
      return false;
    } catch (reason) {
      webrtc.warn(onThrow, errorText(reason));
      return false;
    }
  }

  // ---- sending ---------------------------------------------------------------

  async function sendChatMessage(peerId: string, text: string, replyTo?: string): Promise<ChatMessage | null> {
    const identity = deps.identity();
    if (!identity) return null;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    const me = identity.public_key;
    const key = deps.getPeerX25519Key(peerId);
    let body = text;
    let encrypted = false;
    if (key) {
      try {
        body = await seal(peerId, key, text);
        encrypted = true;
      } catch (reason) {
        crypto.error('encryption failed — message not sent:', errorText(reason));
        return null;
      }
    }
    const message = store.newMessage({
      senderPeerId: me,
      senderName: identity.display_name ?? '',
      recipientPeerId: peerId,
      body,
      encrypted,
      messageType: 'text',
      replyTo,
    });
    const linked = links.isLinked(peerId);
    // Sealed above (or for a bot): it leaves before anything else is done with it, and is
    // stored in the same turn, so an open link never shows it queued.
    const goesNow = linked && !needsSealing(peerId, message, me);
    const left = goesNow && sendChat(peerId, message, 'failed to send DM');
    // Our own text is known: the screen shows it without opening it again.
    if (encrypted) store.cacheDecryptedBody(message, text);
    store.addMessage(message);
    count('messages.sent');
    const held = store.getMessage(message.id) ?? message;

    if (left) {
      store.markSent(message.id);
    } else if (linked && !goesNow) {
      let form: ChatMessage | null = null;
      try {
        form = await travellingForm(peerId, held, me);
      } catch (reason) {
        crypto.error('encryption failed — message queued:', errorText(reason));
      }
      if (form === null) {
        crypto.warn(`no verified key for ${peerTag(peerId)} — message queued until it arrives`);
      } else if (sendChat(peerId, form, 'failed to send DM')) {
        store.markSent(message.id);
      }
    } else if (!linked) {
      webrtc.warn(`cannot send message to ${peerTag(peerId)} — no open connection`);
      if (peerId === me) store.markSent(message.id);
    }
    deps.pushToOwnDevices?.();
    return held;
  }

  async function runFlush(peerId: string): Promise<number> {
    const me = localId();
    if (!me) return 0;
    let sent = 0;
    for (const queued of store.queuedMessages(me, peerId)) {
      if (destroyed || !links.isLinked(peerId)) break;
      // Sent meanwhile by a retry or another send: skip.
      if (store.isSent(queued.id) || !store.has(queued.id)) continue;
      let form: ChatMessage | null;
      try {
        form = await travellingForm(peerId, store.getMessage(queued.id) ?? queued, me);
      } catch (reason) {
        crypto.error('encryption failed — message queued:', errorText(reason));
        break;
      }
      if (form === null) {
        crypto.info(`queued messages to ${peerTag(peerId)} wait for its verified key`);
        break;
      }
      if (store.isSent(queued.id) || !store.has(queued.id)) continue;
      if (!sendChat(peerId, form, 'failed to flush queued message')) break;
      store.markSent(queued.id);
      sent += 1;
    }
    if (sent > 0) crSync.info(`flushed ${sent} queued messages to ${peerTag(peerId)}`);
    return sent;
  }

  /** One flush per peer at a time; a flush asked while one runs runs again after it. */
  async function flushQueued(peerId: string): Promise<number> {
    const running = flushing.get(peerId);
    if (running) {
      running.again = true;
      return 0;
    }
    const state = { again: false };
    flushing.set(peerId, state);
    let total = 0;
    try {
      do {
        state.again = false;
        total += await runFlush(peerId);
      } while (state.again && !destroyed);
    } finally {
      flushing.delete(peerId);
    }
    return total;
  }

  async function retryMessage(peerId: string, messageId: string): Promise<void> {
    const me = localId();
    const held = store.getMessage(messageId);
    if (!held || !me) return;
    store.clearFailed(messageId);
    if (!links.isLinked(peerId)) return;
    let form: ChatMessage | null = null;
    try {
      form = await travellingForm(peerId, held, me);
    } catch (reason) {
      crypto.error('encryption failed — message queued:', errorText(reason));
    }
    if (form && sendChat(peerId, form, 'failed to send encrypted DM')) store.markSent(messageId);
  }

  function sendReaction(peerId: string, messageId: string, emoji: string): void {
    const me = localId();
    if (!me) return;
    let action: 'add' | 'remove';
    if (store.hasReacted(messageId, emoji, me)) {
      store.removeReaction(messageId, emoji, me);
      action = 'remove';
    } else {
      store.addReaction(messageId, emoji, me);
      action = 'add';
    }
    if (links.isLinked(peerId)) trySend(peerId, { type: 'message-reaction', messageId, emoji, action });
  }

  async function sendEditMessage(peerId: string, messageId: string, text: string): Promise<boolean> {
    if (!deps.identity()) return false;
    if (text.length > MAX_BODY_CHARS) throw new MessageTooLongError(text.length);
    const key = deps.getPeerX25519Key(peerId);
    if (!key) {
      store.editMessage(messageId, text, false);
      if (deps.acceptsUnsealed(peerId)) {
        if (links.isLinked(peerId)) trySend(peerId, { type: 'message-edit', messageId, newBody: text, encrypted: false });
      } else {
        crypto.info(`no verified key for ${peerTag(peerId)} — edit applied here only`);
      }
      return true;
    }
    let sealed: string;
    try {
      sealed = await seal(peerId, key, text);
    } catch (reason) {
      crypto.error('encryption failed — edit not sent:', errorText(reason));
      return false;
    }
    store.editMessage(messageId, sealed, true);
    if (links.isLinked(peerId)) trySend(peerId, { type: 'message-edit', messageId, newBody: sealed, encrypted: true });
    return true;
  }

  function sendDeleteMessage(peerId: string, messageId: string): void {
    store.deleteMessage(messageId);
    if (links.isLinked(peerId)) trySend(peerId, { type: 'message-deleted', messageIds: [messageId] });
  }

  function sendReadReceipts(peerId: string): void {
    const me = localId();
    if (!me) return;
    store.clearUnread(peerId);
    receipts.send(peerId, 'message-read', store.receivedIdsFrom(peerId, me));
  }

  function sendTypingIndicator(peerId: string, isTyping: boolean): void {
    if (links.isLinked(peerId)) trySend(peerId, { type: 'typing', isTyping });
  }

  function requestHistory(peerId: string): boolean {
    const me = localId();
    if (!me || !links.isLinked(peerId)) return false;
    const groups = deps.sharedGroups(peerId);
    let ids = store.conversationIdsWith(me, peerId, groups);
    if (groups.length > 0) ids.sort();
    if (ids.length > SYNC_REQUEST_IDS) ids = ids.slice(ids.length - SYNC_REQUEST_IDS);
    return trySend(peerId, { type: 'sync-request', conversationWith: me, knownIds: ids });
  }

  // ---- receiving -------------------------------------------------------------

  /** A held message the peer takes part in: a direct message with it, or a group message where it is a member. */
  function peerTakesPart(message: ChatMessage, peerId: string, me: string): boolean {
    const direct =
      (message.senderPeerId === me && message.recipientPeerId === peerId) ||
      (message.senderPeerId === peerId && message.recipientPeerId === me);
    return direct || deps.isGroupMember(message.recipientPeerId, peerId);
  }

  function receiveChat(peerId: string, message: WireMessage): void {
    const me = localId();
    const isGroup = message.recipientPeerId !== me && deps.isGroupMember(message.recipientPeerId, peerId);
    if (!me || message.senderPeerId !== peerId || (message.recipientPeerId !== me && !isGroup)) {
      webrtc.warn('rejected invalid chat message from', peerTag(peerId));
      count('webrtc.rejected');
      return;
    }
    if (message.senderName) store.rememberDisplayName(peerId, message.senderName);
    // A sealed direct message starts opening at once and is announced with its text. What
    // follows its arrival (unread mark, notification, receipt) waits for that and then for the
    // screens' turn: nothing else holds the page while the text is on its way or being drawn.
    const key = !isGroup && message.encrypted === true ? deps.getPeerX25519Key(peerId) : undefined;
    const follow = () => {
      if (!destroyed) afterArrival(peerId, message, isGroup);
    };
    const added = key
      ? store.addOpening(message, openDirect(peerId, key, message.body), () => timers.setTimeout(follow, 0))
      : store.addMessage(message);
    if (added && !key) follow();
  }

  /** Opens a sealed direct message for the screens (which show it as stored when this fails). */
  function openDirect(peerId: string, key: string, sealed: string): Promise<string> {
    const opening = deps.call<string>('decrypt_from_peer', { remoteX25519PublicHex: key, remotePeerId: peerId, ciphertextHex: sealed });
    opening.catch((reason: unknown) => crypto.warn('failed to decrypt message', errorText(reason)));
    return opening;
  }

  /** The steps after a received message is held: unread mark, notification, delivery receipt, own devices. */
  function afterArrival(peerId: string, message: WireMessage, isGroup: boolean): void {
    store.incrementUnread(isGroup ? message.recipientPeerId : peerId);
    // Opened on arrival: the notification need not open it again.
    const held = store.getMessage(message.id);
    const opened = held?.encrypted ? store.cachedDecryptedBody(held) : undefined;
    const encrypted = message.encrypted === true && opened === undefined;
    void notify({
      title: message.senderName,
      content: opened ?? message.body,
      encrypted,
      senderPeerId: peerId,
      isGroup,
      groupKeyHex: isGroup ? (deps.groupKey?.(message.recipientPeerId) ?? null) : undefined,
      senderX25519Hex: isGroup ? undefined : (deps.getPeerX25519Key(peerId) ?? null),
    }).catch((reason: unknown) => crypto.warn('failed to decrypt for notification', errorText(reason)));
    receipts.send(peerId, 'message-delivered', [message.id]);
    deps.pushToOwnDevices?.();
  }

  /** Receipts move only our own held messages addressed to the sender (or a group with it); unheld ids go to the database. */
  function receiveReceipt(peerId: string, ids: readonly string[], read: boolean): void {
    const me = localId();
    if (!me) return;
    const accepted: string[] = [];
    for (const id of ids) {
      const held = store.getMessage(id);
      if (!held) {
        accepted.push(id);
        continue;
      }
      if (held.senderPeerId !== me) continue;
      if (held.recipientPeerId === peerId || deps.isGroupMember(held.recipientPeerId, peerId)) accepted.push(id);
    }
    if (accepted.length === 0) return;
    if (read) store.markRead(accepted);
    else store.markDelivered(accepted);
  }

  function receiveReaction(peerId: string, messageId: string, emoji: string, action: 'add' | 'remove'): void {
    const me = localId();
    if (!me) return;
    const held = store.getMessage(messageId);
    if (held && !peerTakesPart(held, peerId, me)) return;
    const unheldKey = `${messageId}\n${emoji}`;
    if (action === 'remove') {
      if (store.removeReaction(messageId, emoji, peerId)) unheldReactions.get(peerId)?.delete(unheldKey);
      return;
    }
    if (store.hasReacted(messageId, emoji, peerId)) return;
    if (store.reactionCountBy(messageId, peerId) >= MAX_REACTIONS_PER_PEER_PER_MESSAGE) return;
    if (!held) {
      let keys = unheldReactions.get(peerId);
      if (!keys) unheldReactions.set(peerId, (keys = new Set()));
      if (keys.size >= MAX_UNHELD_REACTIONS_PER_PEER) return;
      keys.add(unheldKey);
    }
    store.addReaction(messageId, emoji, peerId);
  }

  function receiveEdit(peerId: string, messageId: string, newBody: string, encrypted: boolean): void {
    const held = store.getMessage(messageId);
    if (held && held.senderPeerId !== peerId) {
      webrtc.warn(`rejected message-edit from ${peerTag(peerId)} — not the original sender`);
      return;
    }
    if (held && held.messageType === FILE_OFFER) {
      webrtc.warn(`rejected message-edit from ${peerTag(peerId)} — a file offer cannot be edited`);
      return;
    }
    store.editMessage(messageId, newBody, encrypted);
  }

  function receiveDeleted(peerId: string, ids: readonly string[]): void {
    for (const id of ids) {
      const held = store.getMessage(id);
      if (held && held.senderPeerId !== peerId) {
        webrtc.warn(`rejected message-deleted from ${peerTag(peerId)} — not the original sender`);
        continue;
      }
      store.deleteMessage(id);
    }
  }

  function receiveDisappearingTimer(peerId: string, duration: unknown): void {
    if (typeof duration !== 'number' || !Number.isFinite(duration) || duration < 0) {
      webrtc.warn('rejected invalid set-disappearing-timer from', peerTag(peerId));
      count('webrtc.rejected');
      return;
    }
    if (duration === 0) disappearing.delete(peerId);
    else disappearing.set(peerId, duration);
    webrtc.info(`peer ${peerTag(peerId)} set disappearing timer to ${duration}ms`);
  }

  async function receiveSyncRequest(peerId: string, conversationWith: string, knownIds: readonly string[]): Promise<void> {
    const me = localId();
    if (!me) return;
    if (conversationWith !== peerId || knownIds.length > MAX_KNOWN_IDS) {
      webrtc.warn('rejected invalid sync-request from', peerTag(peerId));
      count('webrtc.rejected');
      return;
    }
    if (answering.has(peerId)) {
      crSync.debug(`sync-request from ${peerTag(peerId)} dropped — the previous answer is still being sent`);
      return;
    }
    const job = { cancelled: false };
    answering.set(peerId, job);
    try {
      let missing = store.messagesMissingFrom(me, peerId, knownIds, deps.sharedGroups(peerId));
      if (knownIds.length === MAX_KNOWN_IDS) {
        // A full list holds only the requester's newest ids: older ones it may hold unlisted.
        let oldest = knownIds[0]!;
        for (const id of knownIds) if (id < oldest) oldest = id;
        missing = missing.filter((m) => m.id > oldest);
      }
      if (missing.length === 0) return;
      const travelling: ChatMessage[] = [];
      for (const message of missing) {
        if (!needsSealing(peerId, message, me)) {
          travelling.push(message);
          continue;
        }
        let form: ChatMessage | null = null;
        try {
          form = await travellingForm(peerId, message, me);
        } catch (reason) {
          crypto.warn('encryption failed — message left out of history answer:', errorText(reason));
        }
        if (job.cancelled) return;
        if (form) travelling.push(form);
      }
      const texts = splitSyncResponse(travelling, wire);
      for (let i = 0; i < texts.length; i += 1) {
        if (job.cancelled || destroyed || !links.isLinked(peerId)) return;
        let left = false;
        try {
          left = links.send(peerId, texts[i]!);
        } catch {
          left = false;
        }
        if (!left) return;
        // Let the channel take each part before queuing the next.
        if (i + 1 < texts.length) await new Promise<void>((resolve) => timers.setTimeout(resolve, 0));
      }
    } finally {
      if (answering.get(peerId) === job) answering.delete(peerId);
    }
  }

  function receiveSyncResponse(peerId: string, messages: readonly WireMessage[]): void {
    const me = localId();
    if (!me) return;
    if (messages.length > MAX_SYNC_MESSAGES) {
      webrtc.warn('rejected invalid sync-response from', peerTag(peerId));
      count('webrtc.rejected');
      return;
    }
    let fresh = 0;
    let duplicates = 0;
    const ownToPeer: string[] = [];
    for (const message of messages) {
      const direct =
        (message.senderPeerId === me && message.recipientPeerId === peerId) ||
        (message.senderPeerId === peerId && message.recipientPeerId === me);
      const group =
        !direct &&
        deps.isGroupMember(message.recipientPeerId, me) &&
        deps.isGroupMember(message.recipientPeerId, peerId) &&
        deps.isGroupMember(message.recipientPeerId, message.senderPeerId);
      if (!direct && !group) continue;
      if (store.addMessage(message)) fresh += 1;
      else duplicates += 1;
      // The peer holds our message: it reached it.
      if (direct && message.senderPeerId === me && store.has(message.id) && !store.isDelivered(message.id)) {
        ownToPeer.push(message.id);
      }
    }
    if (ownToPeer.length > 0) store.markDelivered(ownToPeer);
    if (duplicates > 0) crSync.info(`sync-response from ${peerTag(peerId)}: ${fresh} new, ${duplicates} duplicate`);
  }

  const handlers: HandlerTable = {
    chat: (_ctx, peerId, envelope) => receiveChat(peerId, envelope.message),
    'message-delivered': (_ctx, peerId, envelope) => receiveReceipt(peerId, envelope.messageIds, false),
    'message-read': (_ctx, peerId, envelope) => receiveReceipt(peerId, envelope.messageIds, true),
    'message-reaction': (_ctx, peerId, envelope) =>
      receiveReaction(peerId, envelope.messageId, envelope.emoji, envelope.action === 'remove' ? 'remove' : 'add'),
    'message-edit': (_ctx, peerId, envelope) =>
      receiveEdit(peerId, envelope.messageId, envelope.newBody, envelope.encrypted === true),
    'message-deleted': (_ctx, peerId, envelope) => receiveDeleted(peerId, envelope.messageIds),
    typing: (_ctx, peerId, envelope) => typing.handleTyping(peerId, envelope.isTyping),
    'set-disappearing-timer': (_ctx, peerId, envelope) => receiveDisappearingTimer(peerId, envelope.duration),
    'sync-request': (_ctx, peerId, envelope) => receiveSyncRequest(peerId, envelope.conversationWith, envelope.knownIds),
    'sync-response': (_ctx, peerId, envelope) => receiveSyncResponse(peerId, envelope.messages),
  };

  const replicationFallbackHandlers: HandlerTable = {
    'cr-sync-request': (_ctx, peerId) => {
      requestHistory(peerId);
    },
  };

  return {
    handlers,
    replicationFallbackHandlers,
    receipts,
    disappearingTimers: disappearing,
    sendChatMessage,
    retryMessage,
    sendReaction,
    sendEditMessage,
    sendDeleteMessage,
    sendReadReceipts,
    sendTypingIndicator,
    flushQueued,
    requestHistory,
    onLinkOpen(peerId) {
      requestHistory(peerId);
      void flushQueued(peerId);
    },
    onLinkClose(peerId) {
      typing.clearPeer(peerId);
      receipts.clearPeer(peerId);
      const job = answering.get(peerId);
      if (job) {
        job.cancelled = true;
        answering.delete(peerId);
      }
    },
    onKeyVerified(peerId) {
      if (links.isLinked(peerId)) void flushQueued(peerId);
    },
    destroy() {
      destroyed = true;
      receipts.destroy();
      for (const job of answering.values()) job.cancelled = true;
      answering.clear();
    },
  };
}
