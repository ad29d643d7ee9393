// Received messages: the checks on a chat, a sealed arrival's opening, and what follows it.
import { describe, expect, it, vi } from 'vitest';
import { log } from '../services/logger';
import { ARRIVAL_HOLD_MS } from './messageStore';
import { ALICE, BOB, CAROL, idAt, message, NOW, settle, statusAt, pairEachTest } from './testing/conversationPair';
import { fakeOpen, fakeSeal, setLinked, type ConversationPeer } from './testing/conversationPeer';

let alice: ConversationPeer;
let bob: ConversationPeer;
pairEachTest((pair) => ({ alice, bob } = pair));

const statusAtAlice = (id: string) => statusAt(alice, id);

describe('a sealed arrival', () => {
  /** Bob's opening of sealed texts answers only when the test says. */
  function holdOpenings() {
    const waiting: Array<() => void> = [];
    bob.db.extra.set('decrypt_from_peer', (args) => new Promise((resolve) => waiting.push(() => resolve(fakeOpen(args.ciphertextHex as string)))));
    return { answer: () => waiting.splice(0).forEach((go) => go()) };
  }
  /** What bob's screens could draw at each change notice: the newest message's text, or its sealed form. */
  function watchBob(id: () => string | undefined) {
    const drawn: string[] = [];
    bob.store.subscribe(() => {
      const m = bob.store.getMessage(id() ?? '');
      if (m) drawn.push(bob.store.cachedDecryptedBody(m) ?? 'sealed');
    });
    return drawn;
  }

  it('is held at once, but announced only with its text; storing, unread mark and receipt follow', async () => {
    setLinked(alice, bob, true);
    const openings = holdOpenings();
    let id: string | undefined;
    const drawn = watchBob(() => id);
    const sent = await alice.conversations.sendChatMessage(BOB, 'hello bob');
    id = sent!.id;
    await settle();
    expect(bob.store.getMessage(id)).toBeDefined();
    expect(bob.store.isOpening(id)).toBe(true);
    expect(drawn).toEqual([]);
    expect(bob.store.unreadCounts.get(ALICE)).toBeUndefined();
    expect(statusAtAlice(id)).toBe('sent');

    openings.answer();
    await settle();
    expect(bob.store.isOpening(id)).toBe(false);
    expect(bob.db.rows.has(id)).toBe(true);
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.every((text) => text === 'hello bob')).toBe(true);
    expect(bob.store.unreadCounts.get(ALICE)).toBe(1);
    expect(statusAtAlice(id)).toBe('delivered');
    // Searchable by its text, indexed once, on both sides.
    expect(bob.db.indexed.get(id)).toBe('hello bob');
    expect(bob.db.callsOf('db_index_message')).toHaveLength(1);
    expect(alice.db.indexed.get(id)).toBe('hello bob');
  });

  it('opens through the store\'s opener in a batch; its conversation is told once, with the text, and it is stored before it is indexed', async () => {
    setLinked(alice, bob, true);
    const openings = holdOpenings();
    const conversation = bob.store.directConversation(BOB, ALICE);
    const told: string[] = [];
    conversation.subscribe(() => {
      const newest = conversation.getSnapshot().messages.at(-1);
      told.push(newest ? (bob.store.cachedDecryptedBody(newest) ?? 'sealed') : 'none');
    });
    const id = (await alice.conversations.sendChatMessage(BOB, 'one owner'))!.id;
    await settle();
    openings.answer();
    await settle();
    expect(told).toEqual(['one owner']);
    const names = bob.db.calls.map((c) => c.name);
    expect(names).toContain('decrypt_batch');
    expect(names).not.toContain('decrypt_from_peer');
    expect(names.indexOf('db_add_message')).toBeLessThan(names.indexOf('db_index_message'));
    expect(bob.db.indexed.get(id)).toBe('one owner');
  });

  it('that the opener cannot open logs "failed to decrypt message", is announced as stored, and is still acknowledged', async () => {
    setLinked(alice, bob, true);
    const warnings = vi.spyOn(log.crypto, 'warn').mockImplementation(() => {});
    bob.db.extra.set('decrypt_from_peer', () => {
      throw 'decrypt failed: aead::Error';
    });
    const id = (await alice.conversations.sendChatMessage(BOB, 'tampered'))!.id;
    await settle();
    expect(warnings.mock.calls).toEqual([['failed to decrypt message', 'decrypt failed: aead::Error']]);
    expect(bob.store.isOpening(id)).toBe(false);
    expect(bob.store.cachedDecryptedBody(bob.store.getMessage(id)!)).toBeUndefined();
    expect(bob.store.unreadCounts.get(ALICE)).toBe(1);
    expect(statusAtAlice(id)).toBe('delivered');
  });

  it('whose text is late is announced as stored after the hold, and drawn again when the text comes', async () => {
    setLinked(alice, bob, true);
    const openings = holdOpenings();
    let id: string | undefined;
    const drawn = watchBob(() => id);
    id = (await alice.conversations.sendChatMessage(BOB, 'slow'))!.id;
    await vi.advanceTimersByTimeAsync(ARRIVAL_HOLD_MS - 5);
    expect(drawn).toEqual([]);
    await vi.advanceTimersByTimeAsync(10);
    expect(drawn).toContain('sealed');
    expect(bob.store.unreadCounts.get(ALICE)).toBe(1);
    await settle();
    expect(statusAtAlice(id)).toBe('delivered');
    openings.answer();
    await settle();
    expect(drawn.at(-1)).toBe('slow');
  });

  it('that fails to open is announced at once; a duplicate or deleted id starts nothing', async () => {
    const sealed = message(idAt(NOW, 1), { senderPeerId: ALICE, recipientPeerId: BOB, body: fakeSeal('x'), encrypted: true });
    const announced = vi.fn();
    expect(bob.store.addOpening(sealed, Promise.reject(new Error('bad tag')), announced)).toBe(true);
    await settle();
    expect(announced).toHaveBeenCalledTimes(1);
    expect(bob.store.cachedDecryptedBody(sealed)).toBeUndefined();

    expect(bob.store.addOpening(sealed, Promise.resolve('again'), announced)).toBe(false);
    const gone = message(idAt(NOW, 2), { senderPeerId: ALICE, recipientPeerId: BOB, encrypted: true });
    bob.store.addMessage(gone);
    bob.store.deleteMessage(gone.id);
    expect(bob.store.addOpening(gone, Promise.resolve('back'), announced)).toBe(false);
    await settle();
    expect(announced).toHaveBeenCalledTimes(1);
    expect(bob.store.getMessage(gone.id)).toBeUndefined();
  });

  it('deleted while its text is on its way keeps no text', async () => {
    let answer!: (text: string) => void;
    const sealed = message(idAt(NOW, 3), { senderPeerId: ALICE, recipientPeerId: BOB, encrypted: true });
    bob.store.addOpening(sealed, new Promise((resolve) => (answer = resolve)));
    bob.store.deleteMessage(sealed.id);
    answer('secret');
    await settle();
    expect(bob.store.cachedDecryptedBody(sealed)).toBeUndefined();
    expect(bob.store.isOpening(sealed.id)).toBe(false);
  });

  it('deleted while it is being opened is deleted from the database after its insert lands', async () => {
    setLinked(alice, bob, true);
    const openings = holdOpenings();
    const id = (await alice.conversations.sendChatMessage(BOB, 'gone soon'))!.id;
    await settle();
    expect(bob.store.isOpening(id)).toBe(true);
    bob.store.deleteMessage(id);
    openings.answer();
    await settle();
    expect(bob.db.callsOf('db_add_message').some((args) => (args.message as { id: string }).id === id)).toBe(true);
    expect(bob.db.rows.has(id)).toBe(false);
  });

  it('deleted after its text came but before the search index was written is never indexed', async () => {
    let answer!: (text: string) => void;
    const sealed = message(idAt(NOW, 4), { senderPeerId: ALICE, recipientPeerId: BOB, encrypted: true });
    bob.store.addOpening(sealed, new Promise((resolve) => (answer = resolve)));
    answer('short-lived');
    await Promise.resolve();
    expect(bob.store.cachedDecryptedBody(sealed)).toBe('short-lived');
    bob.store.deleteMessage(sealed.id);
    await settle();
    expect(bob.db.indexed.has(sealed.id)).toBe(false);
  });
});

describe('receiving chat', () => {
  it.each([
    { name: 'a sender other than the link’s peer', fields: { senderPeerId: CAROL } },
    { name: 'a recipient other than us', fields: { recipientPeerId: CAROL } },
    { name: 'a group the peer is not a member of', fields: { recipientPeerId: 'group-x' } },
  ])('rejects $name', async ({ fields }) => {
    await alice.receiveEnvelope(BOB, { type: 'chat', message: message(idAt(NOW, 1), fields) });
    expect(alice.store.size).toBe(0);
    expect(alice.logs.webrtc.texts('warn')).toEqual([`rejected invalid chat message from ${BOB.slice(0, 8)}...`]);
    expect(alice.counters).toContain('webrtc.rejected');
  });

  it('accepts a group message from a member and counts it unread under the group', async () => {
    alice.groups.set('group-1', new Set([ALICE, BOB]));
    await alice.receiveEnvelope(BOB, { type: 'chat', message: message(idAt(NOW, 1), { recipientPeerId: 'group-1' }) });
    expect(alice.store.getGroupConversation('group-1')).toHaveLength(1);
    expect(alice.store.unreadCounts.get('group-1')).toBe(1);
  });

  it('a message received twice is stored once and acknowledged once', async () => {
    setLinked(alice, bob, true);
    const m = message(idAt(NOW, 1));
    await alice.receiveEnvelope(BOB, { type: 'chat', message: m });
    await alice.receiveEnvelope(BOB, { type: 'chat', message: m });
    expect(alice.store.size).toBe(1);
    expect(alice.notices).toHaveLength(1);
    expect(alice.links.envelopes(BOB, 'message-delivered')).toEqual([
      { type: 'message-delivered', messageIds: [m.id], v: 1 },
    ]);
  });
});

describe('receipts report only what happened here', () => {
  const reads = () => bob.links.envelopes(ALICE, 'message-read').flatMap((e) => e.messageIds as string[]);
  const deliveries = () => bob.links.envelopes(ALICE, 'message-delivered').flatMap((e) => e.messageIds as string[]);

  it.each([
    { name: 'a stored plain message', sealed: false, breakStore: false, breakOpening: false, delivered: true, read: true },
    { name: 'a stored sealed message that opened', sealed: true, breakStore: false, breakOpening: false, delivered: true, read: true },
    // As while the core is lost: nothing was stored, nothing was opened.
    { name: 'a message the core failed to store', sealed: true, breakStore: true, breakOpening: true, delivered: false, read: false },
    { name: 'a plain message the core failed to store', sealed: false, breakStore: true, breakOpening: false, delivered: false, read: false },
    { name: 'a stored sealed message that did not open', sealed: true, breakStore: false, breakOpening: true, delivered: true, read: false },
  ])('$name: delivered $delivered, read $read', async ({ sealed, breakStore, breakOpening, delivered, read }) => {
    setLinked(alice, bob, true);
    if (breakStore) bob.db.fail('db_add_message', 3);
    if (breakOpening) bob.db.extra.set('decrypt_from_peer', () => Promise.reject('decrypt_from_peer failed: connection to the bridge closed'));
    const id = idAt(NOW, 5);
    const body = sealed ? fakeSeal('is it there?') : 'is it there?';
    await bob.receiveEnvelope(ALICE, { type: 'chat', message: message(id, { senderPeerId: ALICE, recipientPeerId: BOB, body, encrypted: sealed }) });
    // Through every retry of the insert and past the arrival's hold.
    await vi.advanceTimersByTimeAsync(5_000);
    bob.conversations.sendReadReceipts(ALICE);
    await settle();

    expect(bob.db.rows.has(id)).toBe(!breakStore);
    expect(deliveries()).toEqual(delivered ? [id] : []);
    expect(reads()).toEqual(read ? [id] : []);
  });

  it('a sealed message not opened yet is reported read once its text opens, and only then', async () => {
    setLinked(alice, bob, true);
    // Caught up from history: stored and held, its text not opened by anyone yet.
    const caughtUp = message(idAt(NOW, 7), { senderPeerId: ALICE, recipientPeerId: BOB, body: fakeSeal('from before'), encrypted: true });
    bob.store.addMessage(caughtUp);
    await settle();
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    expect(reads()).toEqual([]);

    // The screen opens it: the receipt follows by itself, once.
    bob.store.cacheDecryptedBody(caughtUp, 'from before');
    await settle();
    expect(reads()).toEqual([caughtUp.id]);
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    expect(reads()).toEqual([caughtUp.id]);
  });

  it('what waits for its text is looked at once per run of changes, not once per change', async () => {
    setLinked(alice, bob, true);
    for (let i = 0; i < 100; i += 1) {
      bob.store.addMessage(message(idAt(NOW, 100 + i), { senderPeerId: ALICE, recipientPeerId: BOB, body: fakeSeal(`w${i}`), encrypted: true }));
    }
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    const looks = vi.spyOn(bob.store, 'cachedDecryptedBody');
    // A history answer: 500 messages held in one loop, one change notice each.
    for (let i = 0; i < 500; i += 1) bob.store.addMessage(message(idAt(NOW, 1_000 + i), { senderPeerId: ALICE, recipientPeerId: BOB }));
    await settle();
    expect(looks.mock.calls.length).toBeLessThanOrEqual(100);
    expect(reads()).toEqual([]);
  });

  it('a closed link drops what waits for its text', async () => {
    setLinked(alice, bob, true);
    const caughtUp = message(idAt(NOW, 8), { senderPeerId: ALICE, recipientPeerId: BOB, body: fakeSeal('later'), encrypted: true });
    bob.store.addMessage(caughtUp);
    bob.conversations.sendReadReceipts(ALICE);
    bob.conversations.onLinkClose(ALICE);
    setLinked(alice, bob, false);
    bob.store.cacheDecryptedBody(caughtUp, 'later');
    setLinked(alice, bob, true);
    await settle();
    expect(reads()).toEqual([]);
    // Asked again on the new link, it goes.
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    expect(reads()).toEqual([caughtUp.id]);
  });
});
