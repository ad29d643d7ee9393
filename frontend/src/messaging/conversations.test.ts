import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MessageTooLongError, splitSyncResponse, utf8Length } from './conversations';
import { ARRIVAL_HOLD_MS, newUlid, type ChatMessage } from './messageStore';
import { ConversationPeer, fakeOpen, fakeSeal, linkPair, setLinked } from './testing/conversationPeer';

const ALICE = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);
const NOW = 1_760_000_000_000;

let clock: { now: number };
let alice: ConversationPeer;
let bob: ConversationPeer;

/** Runs the timers due within the next few ms (a 0 ms timer set while timers run waits 1 ms) and what they start. */
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await vi.advanceTimersByTimeAsync(1);
}

function idAt(ms: number, n: number): string {
  return newUlid(ms, (count) => {
    const bytes = new Uint8Array(count);
    let rest = n;
    for (let i = count - 1; i >= 0; i -= 1) {
      bytes[i] = (rest % 32) * 8;
      rest = Math.floor(rest / 32);
    }
    return bytes;
  });
}

function message(id: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ALICE,
    body: `text ${id}`,
    timestamp: NOW,
    encrypted: false,
    messageType: 'text',
    ...fields,
  };
}

function statusAtAlice(id: string) {
  return alice.store.messageStatus(alice.store.getMessage(id)!, ALICE);
}

beforeEach(() => {
  vi.useFakeTimers();
  clock = { now: NOW };
  alice = new ConversationPeer(ALICE, 'alice', clock);
  bob = new ConversationPeer(BOB, 'bob', clock);
  alice.keys.set(BOB, 'b'.repeat(64));
  bob.keys.set(ALICE, 'a'.repeat(64));
  linkPair(alice, bob);
});

afterEach(() => {
  alice.conversations.destroy();
  bob.conversations.destroy();
  vi.useRealTimers();
});

describe('sending and receiving a message', () => {
  it('goes sealed, is stored sealed at the peer, counted unread, notified, and comes back delivered', async () => {
    setLinked(alice, bob, true);
    const sent = await alice.conversations.sendChatMessage(BOB, 'hello bob');
    await settle();
    expect(sent?.encrypted).toBe(true);
    // The sender's own text is cached: its screen shows it without opening it again.
    expect(alice.store.cachedDecryptedBody(sent!)).toBe('hello bob');
    const atBob = bob.store.getMessage(sent!.id)!;
    expect(atBob.encrypted).toBe(true);
    expect(fakeOpen(atBob.body)).toBe('hello bob');
    expect(bob.db.rows.get(sent!.id)?.body).toBe(atBob.body);
    expect(bob.store.unreadCounts.get(ALICE)).toBe(1);
    // Opened on arrival: the notification is given the text and need not open it again.
    expect(bob.notices).toEqual([{ title: 'alice', content: 'hello bob', encrypted: false }]);
    expect(statusAtAlice(sent!.id)).toBe('delivered');
    expect(alice.counters).toContain('messages.sent');
    expect(alice.pushes).toBe(1);
  });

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

  it('over an open link it never shows queued, even to a screen that redraws in a microtask', async () => {
    setLinked(alice, bob, true);
    const seen: string[] = [];
    alice.store.subscribe(() =>
      queueMicrotask(() => {
        const own = alice.store.getConversation(ALICE, BOB).at(-1);
        if (own) seen.push(alice.store.messageStatus(own, ALICE) ?? 'none');
      }),
    );
    await alice.conversations.sendChatMessage(BOB, 'no flicker');
    await settle();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen).not.toContain('queued');
  });

  it('refuses a text over 5 000 characters with the length in the error', async () => {
    await expect(alice.conversations.sendChatMessage(BOB, 'x'.repeat(5_001))).rejects.toThrow(
      new MessageTooLongError(5_001),
    );
    expect(new MessageTooLongError(5_001).message).toBe('Message body is too long (5001 characters, max 5000)');
    const exact = await alice.conversations.sendChatMessage(BOB, 'x'.repeat(5_000));
    expect(exact).not.toBeNull();
  });

  it('a sealing failure stores and sends nothing', async () => {
    setLinked(alice, bob, true);
    alice.db.extra.set('encrypt_for_peer', () => {
      throw 'encrypt failed: bad key';
    });
    expect(await alice.conversations.sendChatMessage(BOB, 'hi')).toBeNull();
    expect(alice.store.size).toBe(0);
    expect(alice.links.sent).toHaveLength(0);
    expect(alice.logs.crypto.texts('error')).toEqual(['encryption failed — message not sent: encrypt failed: bad key']);
  });

  it('offline: queued, then flushed once when the link opens', async () => {
    const sent = await alice.conversations.sendChatMessage(BOB, 'later');
    expect(statusAtAlice(sent!.id)).toBe('queued');
    expect(alice.logs.webrtc.texts('warn')).toContain(`cannot send message to ${BOB.slice(0, 8)}... — no open connection`);
    setLinked(alice, bob, true);
    alice.conversations.onLinkOpen(BOB);
    await settle();
    expect(bob.store.getConversation(BOB, ALICE).map((m) => m.id)).toEqual([sent!.id]);
    expect(statusAtAlice(sent!.id)).toBe('delivered');
    expect(alice.logs['cr-sync'].texts('info')).toContain(`flushed 1 queued messages to ${BOB.slice(0, 8)}...`);
    alice.conversations.onLinkOpen(BOB);
    await settle();
    expect(alice.links.envelopes(BOB, 'chat')).toHaveLength(1);
  });

  it('a note to oneself with no link to one’s own id shows sent at once', async () => {
    const note = await alice.conversations.sendChatMessage(ALICE, 'remember');
    expect(note?.encrypted).toBe(true);
    expect(statusAtAlice(note!.id)).toBe('sent');
  });

  it.each([
    { mode: 'refuse' as const, warning: `cannot send message to ${BOB.slice(0, 8)}... — no open connection` },
    { mode: 'throw' as const, warning: 'failed to send DM channel closed' },
  ])('a send that fails ($mode) keeps the message queued for the next flush', async ({ mode, warning }) => {
    setLinked(alice, bob, true);
    alice.links.mode = mode;
    const sent = await alice.conversations.sendChatMessage(BOB, 'try');
    expect(statusAtAlice(sent!.id)).toBe('queued');
    expect(alice.logs.webrtc.texts('warn')).toContain(warning);
    alice.links.mode = 'ok';
    await alice.conversations.flushQueued(BOB);
    await settle();
    expect(statusAtAlice(sent!.id)).toBe('delivered');
  });

  it('a flush stops at the first failed send and keeps the rest queued', async () => {
    const first = await alice.conversations.sendChatMessage(BOB, 'one');
    const second = await alice.conversations.sendChatMessage(BOB, 'two');
    setLinked(alice, bob, true);
    alice.links.mode = 'throw';
    expect(await alice.conversations.flushQueued(BOB)).toBe(0);
    expect(alice.logs.webrtc.texts('warn')).toContain('failed to flush queued message channel closed');
    expect([statusAtAlice(first!.id), statusAtAlice(second!.id)]).toEqual(['queued', 'queued']);
  });

  it('retry after a failed store sends the message again', async () => {
    setLinked(alice, bob, true);
    alice.db.fail('db_add_message', 3);
    alice.links.mode = 'refuse';
    const sent = await alice.conversations.sendChatMessage(BOB, 'again');
    await vi.advanceTimersByTimeAsync(3_000);
    await settle();
    expect(statusAtAlice(sent!.id)).toBe('failed');
    alice.links.mode = 'ok';
    await alice.conversations.retryMessage(BOB, sent!.id);
    await settle();
    expect(statusAtAlice(sent!.id)).toBe('delivered');
  });
});

describe('never unsealed without the peer’s verified key', () => {
  it('a message written before the key waits queued, then goes sealed once the key is verified', async () => {
    alice.keys.delete(BOB);
    setLinked(alice, bob, true);
    const sent = await alice.conversations.sendChatMessage(BOB, 'secret');
    await settle();
    expect(alice.links.envelopes(BOB, 'chat')).toHaveLength(0);
    expect(statusAtAlice(sent!.id)).toBe('queued');
    // Nothing unsealed goes out on a flush either.
    await alice.conversations.flushQueued(BOB);
    expect(alice.links.envelopes(BOB, 'chat')).toHaveLength(0);

    alice.keys.set(BOB, 'b'.repeat(64));
    alice.conversations.onKeyVerified(BOB);
    await settle();
    const [chat] = alice.links.envelopes(BOB, 'chat') as Array<{ message: ChatMessage }>;
    expect(chat!.message.encrypted).toBe(true);
    expect(fakeOpen(chat!.message.body)).toBe('secret');
    expect(bob.store.getMessage(sent!.id)?.encrypted).toBe(true);
    expect(statusAtAlice(sent!.id)).toBe('delivered');
  });

  it('a bot that announced itself and sent no key exchange gets unsealed text and edits', async () => {
    alice.keys.delete(BOB);
    alice.bots.add(BOB);
    setLinked(alice, bob, true);
    const sent = await alice.conversations.sendChatMessage(BOB, 'hi bot');
    await alice.conversations.sendEditMessage(BOB, sent!.id, 'hi bot!');
    const [chat] = alice.links.envelopes(BOB, 'chat') as Array<{ message: ChatMessage }>;
    expect(chat!.message).toMatchObject({ body: 'hi bot', encrypted: false });
    expect(alice.links.envelopes(BOB, 'message-edit')).toEqual([
      { type: 'message-edit', messageId: sent!.id, newBody: 'hi bot!', encrypted: false, v: 1 },
    ]);
  });

  it('an edit without the key is applied here and not sent; with it, sealed', async () => {
    setLinked(alice, bob, true);
    const sent = await alice.conversations.sendChatMessage(BOB, 'first');
    await settle();
    alice.keys.delete(BOB);
    expect(await alice.conversations.sendEditMessage(BOB, sent!.id, 'second')).toBe(true);
    expect(alice.store.getMessage(sent!.id)).toMatchObject({ body: 'second', encrypted: false, edited: true });
    expect(alice.links.envelopes(BOB, 'message-edit')).toHaveLength(0);

    alice.keys.set(BOB, 'b'.repeat(64));
    clock.now += 10;
    await alice.conversations.sendEditMessage(BOB, sent!.id, 'third');
    await settle();
    const atBob = bob.store.getMessage(sent!.id)!;
    expect(atBob).toMatchObject({ encrypted: true, edited: true });
    expect(fakeOpen(atBob.body)).toBe('third');
  });

  it('a history answer seals our own unsealed messages, and leaves them out without a key', async () => {
    const early = message(idAt(NOW - 5_000, 1), { senderPeerId: ALICE, senderName: 'alice', recipientPeerId: BOB, body: 'early' });
    alice.store.addMessage(early);
    setLinked(alice, bob, true);
    alice.keys.delete(BOB);
    await alice.receiveEnvelope(BOB, { type: 'sync-request', conversationWith: BOB, knownIds: [] });
    await settle();
    expect(alice.links.envelopes(BOB, 'sync-response')).toHaveLength(0);

    alice.keys.set(BOB, 'b'.repeat(64));
    await alice.receiveEnvelope(BOB, { type: 'sync-request', conversationWith: BOB, knownIds: [] });
    await settle();
    const [response] = alice.links.envelopes(BOB, 'sync-response') as Array<{ messages: ChatMessage[] }>;
    expect(response!.messages).toHaveLength(1);
    expect(response!.messages[0]!.encrypted).toBe(true);
    expect(fakeOpen(response!.messages[0]!.body)).toBe('early');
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

describe('receipts', () => {
  it('1 500 received messages are all acknowledged read in envelopes of at most 1 000 ids, each id once', async () => {
    setLinked(alice, bob, true);
    const ids: string[] = [];
    for (let i = 0; i < 1_500; i += 1) {
      const sent = await alice.conversations.sendChatMessage(BOB, `m${i}`);
      ids.push(sent!.id);
      // Each arrival's own zero-delay steps run before the next, as on a live page: the fake
      // clock scans every pending timer for each one it fires, and 6 000 left queued cost seconds.
      await vi.advanceTimersByTimeAsync(0);
    }
    await settle();
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    const reads = bob.links.envelopes(ALICE, 'message-read') as Array<{ messageIds: string[] }>;
    expect(reads.map((r) => r.messageIds.length)).toEqual([1_000, 500]);
    expect(ids.every((id) => statusAtAlice(id) === 'read')).toBe(true);

    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    expect(bob.links.envelopes(ALICE, 'message-read')).toHaveLength(2);

    const next = await alice.conversations.sendChatMessage(BOB, 'one more');
    await settle();
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
    expect((bob.links.envelopes(ALICE, 'message-read').at(-1) as { messageIds: string[] }).messageIds).toEqual([next!.id]);
  });

  it('paces receipt envelopes to at most 30 in any second and sends everything in the end', async () => {
    setLinked(alice, bob, true);
    const ids = Array.from({ length: 100 }, (_, i) => idAt(NOW, i));
    for (const id of ids) bob.conversations.receipts.send(ALICE, 'message-delivered', [id]);
    const times = () => bob.links.envelopes(ALICE, 'message-delivered').length;
    expect(times()).toBe(30);
    clock.now += 1_000;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(times()).toBe(31);
    const all = (bob.links.envelopes(ALICE, 'message-delivered') as Array<{ messageIds: string[] }>).flatMap((e) => e.messageIds);
    expect(all).toEqual(ids);
    // Nothing of the burst was refused by alice's rate limit.
    expect(alice.counters).not.toContain('webrtc.rate_limited');
  });

  it('sends nothing when the link is closed, and that does not count as acknowledged', async () => {
    await bob.receiveEnvelope(ALICE, { type: 'chat', message: message(idAt(NOW, 1), { senderPeerId: ALICE, recipientPeerId: BOB, senderName: 'alice' }) });
    bob.store.incrementUnread(ALICE);
    bob.conversations.sendReadReceipts(ALICE);
    expect(bob.links.sent).toHaveLength(0);
    expect(bob.store.unreadCounts.has(ALICE)).toBe(false);
    setLinked(alice, bob, true);
    bob.conversations.sendReadReceipts(ALICE);
    expect(bob.links.envelopes(ALICE, 'message-read')).toHaveLength(1);
  });

  it.each([
    { name: 'our message to the sender', fields: { senderPeerId: ALICE, recipientPeerId: BOB }, applied: true },
    { name: 'our message to someone else', fields: { senderPeerId: ALICE, recipientPeerId: CAROL }, applied: false },
    { name: 'a message the sender wrote', fields: { senderPeerId: BOB, recipientPeerId: ALICE }, applied: false },
    { name: 'our group message, sender a member', fields: { senderPeerId: ALICE, recipientPeerId: 'group-1' }, applied: true },
    { name: 'our group message, sender not a member', fields: { senderPeerId: ALICE, recipientPeerId: 'group-2' }, applied: false },
  ])('a read receipt on $name applied: $applied', async ({ fields, applied }) => {
    alice.groups.set('group-1', new Set([ALICE, BOB]));
    alice.groups.set('group-2', new Set([ALICE, CAROL]));
    const m = message(idAt(NOW, 1), { ...fields, senderName: 'x' });
    alice.store.addMessage(m);
    await settle();
    await alice.receiveEnvelope(BOB, { type: 'message-read', messageIds: [m.id] });
    await settle();
    expect(alice.store.messageStatus(alice.store.getMessage(m.id)!, ALICE) === 'read').toBe(applied);
    expect(alice.db.rows.get(m.id)!.deliveryStatus).toBe(applied ? 3 : 0);
  });

  it('a receipt for an id not held reaches the database only', async () => {
    const unheld = idAt(NOW, 9);
    const version = alice.store.messageVersion;
    await alice.receiveEnvelope(BOB, { type: 'message-delivered', messageIds: [unheld] });
    await settle();
    expect(alice.store.messageVersion).toBe(version);
    expect(alice.db.callsOf('db_mark_delivered_batch')).toEqual([{ ids: [unheld], status: 2 }]);
  });
});

describe('reactions', () => {
  it('toggles the local reaction and sends add then remove', async () => {
    setLinked(alice, bob, true);
    const sent = await alice.conversations.sendChatMessage(BOB, 'react');
    await settle();
    alice.conversations.sendReaction(BOB, sent!.id, '👍');
    await settle();
    expect(bob.store.reactionsOf(sent!.id)?.get('👍')).toEqual([ALICE]);
    alice.conversations.sendReaction(BOB, sent!.id, '👍');
    await settle();
    expect(alice.links.envelopes(BOB, 'message-reaction').map((e) => e.action)).toEqual(['add', 'remove']);
    expect(bob.store.reactionsOf(sent!.id)).toBeUndefined();
    expect(alice.store.reactionsOf(sent!.id)).toBeUndefined();
  });

  it('only a peer of the message’s conversation reacts to a held message', async () => {
    const toCarol = message(idAt(NOW, 1), { senderPeerId: ALICE, recipientPeerId: CAROL });
    alice.store.addMessage(toCarol);
    await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: toCarol.id, emoji: '👍', action: 'add' });
    expect(alice.store.reactionsOf(toCarol.id)).toBeUndefined();
  });

  it('at most 20 emoji per peer on one message', async () => {
    const m = message(idAt(NOW, 1));
    alice.store.addMessage(m);
    for (let i = 0; i < 25; i += 1) {
      clock.now += 50;
      await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: m.id, emoji: `e${i}`, action: 'add' });
    }
    expect(alice.store.reactionCountBy(m.id, BOB)).toBe(20);
    await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: m.id, emoji: 'e0', action: 'remove' });
    await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: m.id, emoji: 'e30', action: 'add' });
    expect(alice.store.hasReacted(m.id, 'e30', BOB)).toBe(true);
  });

  it('reactions on ids not held are bounded per peer', async () => {
    for (let i = 0; i < 505; i += 1) {
      clock.now += 50;
      await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: idAt(NOW, i), emoji: '👍', action: 'add' });
    }
    expect(alice.db.reactions).toHaveLength(500);
    await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: idAt(NOW, 0), emoji: '👍', action: 'remove' });
    await alice.receiveEnvelope(BOB, { type: 'message-reaction', messageId: idAt(NOW, 600), emoji: '👍', action: 'add' });
    expect(alice.store.hasReacted(idAt(NOW, 600), '👍', BOB)).toBe(true);
    await alice.receiveEnvelope(CAROL, { type: 'message-reaction', messageId: idAt(NOW, 700), emoji: '👍', action: 'add' });
    expect(alice.store.hasReacted(idAt(NOW, 700), '👍', CAROL)).toBe(true);
  });
});

describe('edits and deletions', () => {
  it.each([
    {
      name: 'an edit by someone other than the author',
      held: { senderPeerId: CAROL },
      envelope: (id: string) => ({ type: 'message-edit', messageId: id, newBody: 'forged' }),
      warning: `rejected message-edit from ${BOB.slice(0, 8)}... — not the original sender`,
    },
    {
      name: 'an edit of a file-offer record',
      held: { messageType: 'file-offer', body: '{"fileId":"f","fileName":"a.txt","fileSize":3}' },
      envelope: (id: string) => ({ type: 'message-edit', messageId: id, newBody: '{"fileId":"f","fileName":"evil.exe","fileSize":3}' }),
      warning: `rejected message-edit from ${BOB.slice(0, 8)}... — a file offer cannot be edited`,
    },
    {
      name: 'a deletion by someone other than the author',
      held: { senderPeerId: ALICE, recipientPeerId: BOB },
      envelope: (id: string) => ({ type: 'message-deleted', messageIds: [id] }),
      warning: `rejected message-deleted from ${BOB.slice(0, 8)}... — not the original sender`,
    },
  ])('refuses $name', async ({ held, envelope, warning }) => {
    const m = message(idAt(NOW, 1), held);
    alice.store.addMessage(m);
    await alice.receiveEnvelope(BOB, envelope(m.id));
    expect(alice.store.getMessage(m.id)).toEqual(m);
    expect(alice.logs.webrtc.texts('warn')).toEqual([warning]);
  });

  it('the author’s edit and deletion apply', async () => {
    const m = message(idAt(NOW, 1));
    alice.store.addMessage(m);
    await alice.receiveEnvelope(BOB, { type: 'message-edit', messageId: m.id, newBody: 'better' });
    expect(alice.store.getMessage(m.id)).toMatchObject({ body: 'better', edited: true, encrypted: false });
    await alice.receiveEnvelope(BOB, { type: 'message-deleted', messageIds: [m.id] });
    expect(alice.store.has(m.id)).toBe(false);
    expect(alice.store.isDeleted(m.id)).toBe(true);
  });

  it('an edit or deletion of a message not held is not remembered: it arrives unedited and shown', async () => {
    const m = message(idAt(NOW, 1));
    await alice.receiveEnvelope(BOB, { type: 'message-edit', messageId: m.id, newBody: 'edited early' });
    await alice.receiveEnvelope(BOB, { type: 'message-deleted', messageIds: [m.id] });
    await alice.receiveEnvelope(BOB, { type: 'chat', message: m });
    expect(alice.store.getMessage(m.id)?.body).toBe(m.body);
  });
});

describe('typing and the disappearing timer', () => {
  it('typing shows, times out after 3 s, and clears when the link closes', async () => {
    await alice.receiveEnvelope(BOB, { type: 'typing', isTyping: true });
    expect(alice.typing.getTypingPeers().has(BOB)).toBe(true);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(alice.typing.getTypingPeers().has(BOB)).toBe(false);
    await alice.receiveEnvelope(BOB, { type: 'typing', isTyping: true });
    alice.conversations.onLinkClose(BOB);
    expect(alice.typing.getTypingPeers().size).toBe(0);
  });

  it('sends typing only over an open link', () => {
    alice.conversations.sendTypingIndicator(BOB, true);
    setLinked(alice, bob, true);
    alice.conversations.sendTypingIndicator(BOB, false);
    expect(alice.links.envelopes(BOB)).toEqual([{ type: 'typing', isTyping: false, v: 1 }]);
  });

  it('logs and remembers a disappearing timer; 0 forgets it', async () => {
    await alice.receiveEnvelope(BOB, { type: 'set-disappearing-timer', duration: 60_000 });
    expect(alice.conversations.disappearingTimers.get(BOB)).toBe(60_000);
    expect(alice.logs.webrtc.texts('info')).toEqual([`peer ${BOB.slice(0, 8)}... set disappearing timer to 60000ms`]);
    await alice.receiveEnvelope(BOB, { type: 'set-disappearing-timer', duration: 0 });
    expect(alice.conversations.disappearingTimers.has(BOB)).toBe(false);
  });
});

describe('history catch-up', () => {
  function fill(peer: ConversationPeer, n: number, from = 0, fields: Partial<ChatMessage> = {}): string[] {
    const ids: string[] = [];
    for (let i = from; i < from + n; i += 1) {
      const m = message(idAt(NOW - 3_600_000, i), fields);
      peer.store.addMessage(m);
      ids.push(m.id);
    }
    return ids;
  }

  it('asks with the newest 5 000 ids of the conversation', async () => {
    const ids = fill(alice, 6_000);
    setLinked(alice, bob, true);
    expect(alice.conversations.requestHistory(BOB)).toBe(true);
    const [request] = alice.links.envelopes(BOB, 'sync-request') as Array<{ conversationWith: string; knownIds: string[] }>;
    expect(request!.conversationWith).toBe(ALICE);
    expect(request!.knownIds).toEqual(ids.slice(1_000));
  }, 30_000);

  it.each([
    { known: 4_999, answered: 2_000 + 1 },
    { known: 5_000, answered: 1_999 },
  ])('a responder given $known ids answers $answered', async ({ known, answered }) => {
    // Bob holds 7 000 messages of the conversation; alice lists `known` of them, starting at index 1.
    const ids = fill(bob, 7_000, 0, { senderPeerId: ALICE, recipientPeerId: BOB, senderName: 'alice' });
    setLinked(alice, bob, true);
    const knownIds = ids.slice(1, 1 + known);
    await bob.receiveEnvelope(ALICE, { type: 'sync-request', conversationWith: ALICE, knownIds });
    await settle();
    const responses = bob.links.envelopes(ALICE, 'sync-response') as Array<{ messages: ChatMessage[] }>;
    const answeredIds = responses.flatMap((r) => r.messages.map((m) => m.id));
    expect(answeredIds.length).toBe(answered);
    expect(answeredIds.includes(ids[0]!)).toBe(known < 5_000);
  }, 60_000);

  it('splits answers at 2 000 messages and 192 KiB of UTF-8', () => {
    const many = Array.from({ length: 4_500 }, (_, i) => message(idAt(NOW, i), { body: 'x' }));
    expect(splitSyncResponse(many).length).toBeGreaterThan(3);
    expect(splitSyncResponse(many, undefined, 10_000_000).map((t) => (JSON.parse(t) as { messages: unknown[] }).messages.length)).toEqual([
      2_000, 2_000, 500,
    ]);
    const wide = Array.from({ length: 100 }, (_, i) => message(idAt(NOW, i), { body: '€'.repeat(5_000) }));
    const texts = splitSyncResponse(wide);
    expect(texts.length).toBeGreaterThan(7);
    for (const text of texts) expect(utf8Length(text)).toBeLessThanOrEqual(192 * 1024);
    expect(texts.flatMap((t) => (JSON.parse(t) as { messages: ChatMessage[] }).messages.map((m) => m.id))).toEqual(
      wide.map((m) => m.id),
    );
  });

  it('utf8Length counts like the encoder', () => {
    for (const text of ['abc', 'é€', '😀', '\ud800x', 'a\udc00']) {
      expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
    }
  });

  it('drops a new request from a peer while the previous answer to it is still being sent', async () => {
    fill(bob, 4_500, 0, { senderPeerId: ALICE, recipientPeerId: BOB, senderName: 'alice' });
    setLinked(alice, bob, true);
    alice.links.deliver = () => {};
    const request = { type: 'sync-request', conversationWith: ALICE, knownIds: [] };
    void bob.receiveEnvelope(ALICE, request);
    await Promise.resolve();
    void bob.receiveEnvelope(ALICE, request);
    await settle();
    const parts = bob.links.envelopes(ALICE, 'sync-response').length;
    expect(parts).toBeGreaterThan(1);
    expect(bob.logs['cr-sync'].texts('debug')).toEqual([
      `sync-request from ${ALICE.slice(0, 8)}... dropped — the previous answer is still being sent`,
    ]);
    await bob.receiveEnvelope(ALICE, request);
    await settle();
    expect(bob.links.envelopes(ALICE, 'sync-response')).toHaveLength(2 * parts);
  }, 30_000);

  it('own messages restored from the peer’s answer count as delivered and are not sent again', async () => {
    // Alice lost her database; bob still holds what she wrote him.
    const written = fill(bob, 3, 0, { senderPeerId: ALICE, recipientPeerId: BOB, senderName: 'alice' });
    const his = fill(bob, 2, 10);
    setLinked(alice, bob, true);
    alice.conversations.onLinkOpen(BOB);
    await settle();
    for (const id of written) expect(statusAtAlice(id)).toBe('delivered');
    for (const id of his) expect(alice.store.has(id)).toBe(true);
    expect(alice.links.envelopes(BOB, 'chat')).toHaveLength(0);
    expect(alice.store.unreadCounts.size).toBe(0);
    expect(alice.notices).toHaveLength(0);
    expect(alice.links.envelopes(BOB, 'message-delivered')).toHaveLength(0);
  });

  it('keeps only messages of a conversation the peer takes part in and logs duplicates', async () => {
    const held = message(idAt(NOW, 1));
    alice.store.addMessage(held);
    alice.groups.set('group-1', new Set([ALICE, BOB, CAROL]));
    const foreign = message(idAt(NOW, 2), { senderPeerId: CAROL, recipientPeerId: 'd'.repeat(64) });
    const group = message(idAt(NOW, 3), { senderPeerId: CAROL, recipientPeerId: 'group-1' });
    const fresh = message(idAt(NOW, 4));
    await alice.receiveEnvelope(BOB, { type: 'sync-response', messages: [held, foreign, group, fresh] });
    expect(alice.store.has(foreign.id)).toBe(false);
    expect(alice.store.has(group.id) && alice.store.has(fresh.id)).toBe(true);
    expect(alice.logs['cr-sync'].texts('info')).toEqual([`sync-response from ${BOB.slice(0, 8)}...: 2 new, 1 duplicate`]);
  });

  it('answers a replication request from a peer with a history request', async () => {
    setLinked(alice, bob, true);
    const table = alice.conversations.replicationFallbackHandlers['cr-sync-request']!;
    await table({} as never, BOB, { type: 'cr-sync-request', siteId: 'site', sinceVersion: 0 });
    expect(alice.links.envelopes(BOB, 'sync-request')).toEqual([
      { type: 'sync-request', conversationWith: ALICE, knownIds: [], v: 1 },
    ]);
  });

  it('refuses a request naming another peer', async () => {
    await alice.receiveEnvelope(BOB, { type: 'sync-request', conversationWith: CAROL, knownIds: [] });
    expect(alice.logs.webrtc.texts('warn')).toEqual([`rejected invalid sync-request from ${BOB.slice(0, 8)}...`]);
    expect(alice.counters).toContain('webrtc.rejected');
  });

  it('a sealed 3 000-character message arrives whole', async () => {
    setLinked(alice, bob, true);
    const text = 'ü'.repeat(3_000);
    const sent = await alice.conversations.sendChatMessage(BOB, text);
    await settle();
    expect(fakeOpen(bob.store.getMessage(sent!.id)!.body)).toBe(text);
    expect(fakeSeal(text).length).toBeGreaterThan(2_472 * 2);
  });
});
