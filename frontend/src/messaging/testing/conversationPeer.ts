import { createConversations, type Conversations, type ConversationDeps } from '../conversations';
import {
  DuplicateFilter,
  MessageDispatcher,
  RateLimiter,
  type DispatchContext,
  type DispatchOutcome,
  type PeerLinks,
} from '../dispatcher';
import { MessageStore } from '../messageStore';
import { StrangerHold } from '../strangerHold';
import { TypingTracker } from '../typingTracker';
import { FakeContacts } from './fakeContacts';
import { FakeMessageDb } from './fakeMessageDb';
import { recordingLogger } from './recordingLogger';

const SEAL_PREFIX = '00'.repeat(28);

function toHex(text: string): string {
  return [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function fromHex(hex: string): string {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return new TextDecoder().decode(bytes);
}

/** A stand-in for peer sealing: a fixed 28-byte header and the text as hex (lower-case, even length). */
export function fakeSeal(text: string): string {
  return SEAL_PREFIX + toHex(text);
}

export function fakeOpen(sealed: string): string {
  if (!sealed.startsWith(SEAL_PREFIX)) throw 'decryption failed: bad tag';
  return fromHex(sealed.slice(SEAL_PREFIX.length));
}

/** Links that record every text and hand it to whatever the test connects. */
export class FakeLinks implements PeerLinks {
  readonly linked = new Set<string>();
  readonly sent: Array<{ peerId: string; text: string }> = [];
  /** What `send` does: deliver and report true, report false, or throw. */
  mode: 'ok' | 'refuse' | 'throw' = 'ok';
  /** The links' largest message in UTF-8 bytes, as a link reports it (none: not reported); a larger text is refused. */
  limit: number | undefined = undefined;
  deliver: (peerId: string, text: string) => void = () => {};

  send(peerId: string, text: string): boolean {
    if (this.mode === 'throw') throw new Error('channel closed');
    if (this.mode === 'refuse' || !this.linked.has(peerId)) return false;
    if (this.limit !== undefined && new TextEncoder().encode(text).length > this.limit) return false;
    this.sent.push({ peerId, text });
    this.deliver(peerId, text);
    return true;
  }

  isLinked(peerId: string): boolean {
    return this.linked.has(peerId);
  }

  maxMessageSize(peerId: string): number | undefined {
    return this.linked.has(peerId) ? this.limit : undefined;
  }

  /** Envelopes sent to a peer, parsed, optionally of one type. */
  envelopes(peerId?: string, type?: string): Array<Record<string, unknown>> {
    return this.sent
      .filter((s) => peerId === undefined || s.peerId === peerId)
      .map((s) => JSON.parse(s.text) as Record<string, unknown>)
      .filter((e) => type === undefined || e.type === type);
  }
}

/**
 * One client's conversation layer on fakes: an in-memory native store with
 * stand-in sealing, fake links, the real dispatcher with its own limiter and
 * duplicate filter, and the conversations module under test.
 */
export class ConversationPeer {
  readonly db = new FakeMessageDb();
  readonly logs = {
    webrtc: recordingLogger(),
    crypto: recordingLogger(),
    'cr-sync': recordingLogger(),
    db: recordingLogger(),
  };
  readonly counters: string[] = [];
  readonly links = new FakeLinks();
  readonly keys = new Map<string, string>();
  readonly bots = new Set<string>();
  /** Every peer is a contact unless named a stranger here. */
  readonly contacts = new FakeContacts();
  /** The app settings (the hold keeps strangers' messages there), shared when a test hands it on. */
  readonly settings: Map<string, string>;
  readonly groups = new Map<string, Set<string>>();
  readonly notices: Array<{ title: string; content: string; encrypted: boolean }> = [];
  readonly typingReports: Array<ReadonlySet<string>> = [];
  readonly store: MessageStore;
  readonly typing: TypingTracker;
  readonly conversations: Conversations;
  readonly dispatcher: MessageDispatcher;
  readonly pending: Array<Promise<DispatchOutcome>> = [];
  pushes = 0;

  constructor(
    readonly id: string,
    readonly name: string,
    readonly clock: { now: number },
    overrides: Partial<ConversationDeps> = {},
    settings = new Map<string, string>(),
  ) {
    this.settings = settings;
    this.db.extra.set('encrypt_for_peer', (args) => fakeSeal(args.plaintext as string));
    this.db.extra.set('decrypt_from_peer', (args) => fakeOpen(args.ciphertextHex as string));
    this.db.extra.set('db_get_app_setting', (args) => settings.get(args.key as string) ?? null);
    this.db.extra.set('db_set_app_setting', (args) => void settings.set(args.key as string, args.value as string));
    this.db.extra.set('encrypt_at_rest', (args) => `a7a7${args.plaintextHex as string}`);
    this.db.extra.set('decrypt_at_rest', (args) => (args.ciphertextHex as string).slice(4));
    this.store = new MessageStore({
      call: this.db.call,
      now: () => clock.now,
      scheduleIdle: (cb) => setTimeout(cb, 0),
      isKnownGroup: (g) => this.groups.has(g),
      // Sealed arrivals open with the sender's key, as the session's store opens them.
      bodyKeys: { localPeerId: () => id, peerKey: (p) => this.keys.get(p), groupKeys: () => [] },
      count: (n) => this.counters.push(n),
      log: this.logs.db,
    });
    this.typing = new TypingTracker((peers) => this.typingReports.push(peers));
    this.keys.set(id, 'f'.repeat(64));
    this.conversations = createConversations({
      store: this.store,
      typing: this.typing,
      links: this.links,
      identity: () => ({ public_key: id, display_name: name }),
      contacts: this.contacts,
      hold: new StrangerHold({ call: this.db.call, now: () => clock.now, log: { webrtc: this.logs.webrtc, db: this.logs.db } }),
      getPeerX25519Key: (p) => this.keys.get(p),
      acceptsUnsealed: (p) => this.bots.has(p) && !this.keys.has(p),
      sharedGroups: (p) => [...this.groups].filter(([, m]) => m.has(p) && m.has(id)).map(([g]) => g),
      isGroupMember: (g, p) => this.groups.get(g)?.has(p) ?? false,
      call: this.db.call,
      notify: async (notice) => {
        this.notices.push({ title: notice.title, content: notice.content, encrypted: notice.encrypted });
      },
      pushToOwnDevices: () => {
        this.pushes += 1;
      },
      monotonicNow: () => clock.now,
      count: (n) => this.counters.push(n),
      log: this.logs,
      ...overrides,
    });
    this.dispatcher = new MessageDispatcher({
      handlers: [this.conversations.handlers],
      limiter: new RateLimiter(() => clock.now),
      duplicates: new DuplicateFilter(() => clock.now),
      now: () => clock.now,
      log: this.logs.webrtc,
      count: (n) => this.counters.push(n),
    });
  }

  /** Hands a received text to the dispatcher, as the session does. */
  receive(fromPeerId: string, text: string): Promise<DispatchOutcome> {
    const ctx = {
      localPeerId: this.id,
      ownDeviceProven: () => true,
    } satisfies DispatchContext;
    const outcome = this.dispatcher.dispatch(ctx, fromPeerId, text);
    this.pending.push(outcome);
    return outcome;
  }

  /** Receives an envelope object (written with `v` 1). */
  receiveEnvelope(fromPeerId: string, envelope: Record<string, unknown>): Promise<DispatchOutcome> {
    return this.receive(fromPeerId, JSON.stringify({ ...envelope, v: 1 }));
  }
}

/** Two peers whose links deliver to each other while both are marked linked. */
export function linkPair(a: ConversationPeer, b: ConversationPeer): void {
  a.links.deliver = (peerId, text) => {
    if (peerId === b.id) void b.receive(a.id, text);
  };
  b.links.deliver = (peerId, text) => {
    if (peerId === a.id) void a.receive(b.id, text);
  };
}

export function setLinked(a: ConversationPeer, b: ConversationPeer, linked: boolean): void {
  if (linked) {
    a.links.linked.add(b.id);
    b.links.linked.add(a.id);
  } else {
    a.links.linked.delete(b.id);
    b.links.linked.delete(a.id);
  }
}
