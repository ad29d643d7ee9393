import type { NativeInvoke } from '../services/nativeCommands';
import { log, type CategoryLogger } from '../services/logger';
import { notifyIncomingMessage, type IncomingMessageNotice } from '../services/notifications';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import type { IdentityRef, PeerLinks } from './dispatcher';
import { MAX_BODY_CHARS, wire as defaultWire, type Envelope } from './envelope';
import type { MessageStore } from './messageStore';
import type { StrangerHold } from './strangerHold';
import { ReceiptGate, type Receipts } from './receiptGate';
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

/** Toggles our own reaction on a message: removed when we had it, added otherwise; says which. */
export function toggleOwnReaction(store: MessageStore, messageId: string, emoji: string, me: string): 'add' | 'remove' {
  if (store.hasReacted(messageId, emoji, me)) {
    store.removeReaction(messageId, emoji, me);
    return 'remove';
  }
  store.addReaction(messageId, emoji, me);
  return 'add';
}

/** Who is an accepted contact, and a signal when that changes (the contact store fits). */
export interface ContactDirectory {
  isAccepted(peerId: string): boolean;
  subscribe(listener: () => void): () => void;
}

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
  /** The accepted contacts: direct messages of anyone else (but our own devices) wait in the hold. */
  contacts: ContactDirectory;
  /** The hold on strangers' messages; one over `call` by default. */
  hold?: StrangerHold;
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
  /**
   * The id a peer id stands for now (identity rotations): what the user
   * sends in a conversation goes to that id. Itself by default.
   */
  currentPeerId?(peerId: string): string;
  call: NativeInvoke;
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

/** The deps with their defaults, and the few helpers every part of the conversations uses. */
export interface ConversationKit {
  readonly deps: ConversationDeps;
  readonly store: MessageStore;
  readonly links: PeerLinks;
  readonly wire: (envelope: Envelope) => string;
  readonly count: (name: CounterName) => void;
  readonly notify: (notice: IncomingMessageNotice) => Promise<void>;
  readonly timers: ConversationTimers;
  readonly log: ConversationLoggers;
  /** Paced delivery and read receipts, shared with the group receipts; each waits for what it reports. */
  readonly receipts: Receipts;
  /** Our peer id, or null without an identity. */
  localId(): string | null;
  /** Sends one envelope; false when it did not leave (link closed, refused or threw). */
  trySend(peerId: string, envelope: Envelope): boolean;
  /** Seals a text for a peer with its key. */
  seal(peerId: string, key: string, text: string): Promise<string>;
  /** True once the conversations were destroyed (the session ended). */
  readonly destroyed: boolean;
  destroy(): void;
}

export function conversationKit(deps: ConversationDeps): ConversationKit {
  const wire = deps.wire ?? defaultWire;
  const timers: ConversationTimers = deps.timers ?? {
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  let destroyed = false;
  return {
    deps,
    store: deps.store,
    links: deps.links,
    wire,
    count: deps.count ?? incrementCounter,
    notify: deps.notify ?? notifyIncomingMessage,
    timers,
    log: {
      webrtc: deps.log?.webrtc ?? log.webrtc,
      crypto: deps.log?.crypto ?? log.crypto,
      'cr-sync': deps.log?.['cr-sync'] ?? log['cr-sync'],
    },
    receipts: new ReceiptGate(new ReceiptSender({ links: deps.links, wire, timers, now: deps.monotonicNow }), deps.store),
    localId: () => deps.identity()?.public_key ?? null,
    trySend(peerId, envelope) {
      try {
        return deps.links.send(peerId, wire(envelope));
      } catch {
        return false;
      }
    },
    seal: (peerId, key, text) => deps.call('encrypt_for_peer', { remoteX25519PublicHex: key, remotePeerId: peerId, plaintext: text }),
    get destroyed() {
      return destroyed;
    },
    destroy() {
      destroyed = true;
    },
  };
}
