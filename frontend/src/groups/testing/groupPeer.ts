import { createConversations, type Conversations } from '../../messaging/conversations';
import { DuplicateFilter, MessageDispatcher, RateLimiter, type DispatchContext, type DispatchOutcome } from '../../messaging/dispatcher';
import { MessageStore } from '../../messaging/messageStore';
import { FakeLinks } from '../../messaging/testing/conversationPeer';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import { recordingLogger } from '../../messaging/testing/recordingLogger';
import { TypingTracker } from '../../messaging/typingTracker';
import { installTrustCommands, type TrustTables } from '../../trust/testing/fakeTrustNative';
import { GroupStore } from '../groupStore';
import { createGroups, type Groups } from '../groups';

/** A peer id made of one repeated hex digit pair. */
export const peer = (pair: string): string => pair.repeat(32);
/** The stand-in X25519 key of a peer id. */
export const xKey = (peerId: string): string => `e${peerId.slice(1)}`;

let idCounter = 0;

/**
 * One client's groups on fakes: in-memory native tables with stand-in
 * sealing, the real message store, conversations, dispatcher and receipt
 * sender, fake links. Peer keys are a plain map the test fills (`verify`).
 */
export class GroupPeer {
  readonly db = new FakeMessageDb();
  readonly tables: TrustTables;
  readonly links = new FakeLinks();
  readonly peerKeys = new Map<string, string>();
  /** The accepted contacts; linking two peers makes them contacts. */
  readonly contacts = new Set<string>();
  readonly keyWaiters = new Map<string, Array<(key: string) => void>>();
  readonly logs = { crypto: recordingLogger(), 'cr-sync': recordingLogger(), webrtc: recordingLogger(), db: recordingLogger() };
  readonly counters: string[] = [];
  readonly store: GroupStore;
  readonly messages: MessageStore;
  readonly conversations: Conversations;
  readonly groups: Groups;
  readonly dispatcher: MessageDispatcher;
  readonly clock = { now: 1_750_000_000_000 };
  identityOn = true;

  constructor(
    readonly id: string,
    readonly name: string,
    tables?: TrustTables,
  ) {
    this.tables = installTrustCommands(this.db, xKey(id));
    if (tables) Object.assign(this.tables, tables);
    this.peerKeys.set(id, xKey(id));
    const identity = () => (this.identityOn ? { public_key: id, display_name: name } : null);
    this.store = new GroupStore({ call: this.db.call, localPeerId: () => id, log: this.logs });
    this.messages = new MessageStore({
      call: this.db.call,
      now: () => this.clock.now,
      scheduleIdle: (cb) => setTimeout(cb, 0),
      isKnownGroup: (g) => this.store.isGroup(g),
      bodyKeys: { localPeerId: () => id, peerKey: (p) => this.peerKeys.get(p), groupKeys: (g) => this.store.groupKeys(g) },
      count: (n) => this.counters.push(n),
      log: this.logs.db,
    });
    this.conversations = createConversations({
      store: this.messages,
      typing: new TypingTracker(() => {}),
      links: this.links,
      identity,
      contacts: { isAccepted: (p) => this.contacts.has(p), subscribe: () => () => {} },
      getPeerX25519Key: (p) => this.peerKeys.get(p),
      acceptsUnsealed: () => false,
      sharedGroups: this.store.sharedGroups,
      isGroupMember: this.store.isGroupMember,
      groupKey: this.store.groupKey,
      call: this.db.call,
      notify: async () => {},
      monotonicNow: () => this.clock.now,
      count: (n) => this.counters.push(n),
      log: this.logs,
    });
    this.groups = createGroups({
      store: this.store,
      messages: this.messages,
      links: this.links,
      identity,
      isContact: (p) => this.contacts.has(p),
      getPeerX25519Key: (p) => this.peerKeys.get(p),
      whenPeerKeyUsable: (p, signal) =>
        new Promise((resolve) => {
          const list = this.keyWaiters.get(p) ?? [];
          list.push(resolve);
          this.keyWaiters.set(p, list);
          signal.addEventListener('abort', () => resolve(null), { once: true });
        }),
      keyWaitMs: 50,
      receipts: this.conversations.receipts,
      call: this.db.call,
      newId: () => `01J${String(++idCounter).padStart(23, '0')}`,
      count: (n) => this.counters.push(n),
      log: this.logs,
    });
    this.dispatcher = new MessageDispatcher({
      handlers: [this.conversations.handlers, this.groups.handlers],
      limiter: new RateLimiter(() => this.clock.now),
      duplicates: new DuplicateFilter(() => this.clock.now),
      now: () => this.clock.now,
      log: this.logs.webrtc,
      count: (n) => this.counters.push(n),
    });
  }

  /** The peer's key exchange verified: its key is usable and what waited for it goes. */
  verify(peerId: string): void {
    this.peerKeys.set(peerId, xKey(peerId));
    for (const wake of this.keyWaiters.get(peerId) ?? []) wake(xKey(peerId));
    this.keyWaiters.delete(peerId);
    this.groups.onKeyVerified(peerId);
  }

  context(): DispatchContext {
    return {
      localPeerId: this.id,
      ownDeviceProven: () => true,
    };
  }

  receive(fromPeerId: string, envelope: Record<string, unknown>): Promise<DispatchOutcome> {
    return this.dispatcher.dispatch(this.context(), fromPeerId, JSON.stringify({ v: 1, ...envelope }));
  }

  sentTo(peerId: string, type?: string): Array<Record<string, unknown>> {
    return this.links.envelopes(peerId, type);
  }

  /** An invitation as `from` would seal it for this peer. */
  inviteFrom(group: { id: string; name: string; members: string[]; creatorPeerId?: string }, key: string): Record<string, unknown> {
    const box = `b0b0${xKey(this.id)}${[...new TextEncoder().encode(key)].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
    return { type: 'group-invite', group, encryptedGroupKey: box };
  }
}

/** Several group peers whose links deliver through their dispatchers. */
export class GroupNet {
  readonly peers = new Map<string, GroupPeer>();
  readonly inFlight: Array<Promise<DispatchOutcome>> = [];

  add(...peers: GroupPeer[]): void {
    for (const p of peers) {
      this.peers.set(p.id, p);
      p.links.deliver = (to, text) => {
        const target = this.peers.get(to);
        if (target) this.inFlight.push(target.dispatcher.dispatch(target.context(), p.id, text));
      };
    }
  }

  /** Opens the link both ways between two contacts; with `keys`, both already hold each other's verified key. */
  link(a: GroupPeer, b: GroupPeer, keys = true): void {
    a.links.linked.add(b.id);
    b.links.linked.add(a.id);
    a.contacts.add(b.id);
    b.contacts.add(a.id);
    if (keys) {
      a.peerKeys.set(b.id, xKey(b.id));
      b.peerKeys.set(a.id, xKey(a.id));
    }
  }

  unlink(a: GroupPeer, b: GroupPeer): void {
    a.links.linked.delete(b.id);
    b.links.linked.delete(a.id);
    a.groups.onLinkClose(b.id);
    b.groups.onLinkClose(a.id);
  }

  async drain(): Promise<void> {
    for (let round = 0; round < 100; round += 1) {
      const now = this.inFlight.splice(0);
      await Promise.all(now);
      await new Promise((r) => setTimeout(r, 0));
      if (this.inFlight.length === 0) return;
    }
  }
}
