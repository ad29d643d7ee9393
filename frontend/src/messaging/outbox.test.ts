// The outbox: sending, queued messages and their flush, retries, and sealing before anything travels.
import { describe, expect, it, vi } from 'vitest';
import { MessageTooLongError } from './conversations';
import type { ChatMessage } from './messageStore';
import { ALICE, BOB, idAt, message, NOW, settle, statusAt, pairEachTest } from './testing/conversationPair';
import { fakeOpen, setLinked, type ConversationPeer } from './testing/conversationPeer';

let clock: { now: number };
let alice: ConversationPeer;
let bob: ConversationPeer;
pairEachTest((pair) => ({ clock, alice, bob } = pair));

const statusAtAlice = (id: string) => statusAt(alice, id);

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
    clock.now += 10_000; // one request is answered every 10 s
    await alice.receiveEnvelope(BOB, { type: 'sync-request', conversationWith: BOB, knownIds: [] });
    await settle();
    const [response] = alice.links.envelopes(BOB, 'sync-response') as Array<{ messages: ChatMessage[] }>;
    expect(response!.messages).toHaveLength(1);
    expect(response!.messages[0]!.encrypted).toBe(true);
    expect(fakeOpen(response!.messages[0]!.body)).toBe('early');
  });
});
