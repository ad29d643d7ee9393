// History catch-up by message ids between two peers.
import { describe, expect, it, vi } from 'vitest';
import { splitSyncResponse, utf8Length } from './conversations';
import type { ChatMessage } from './messageStore';
import { ALICE, BOB, CAROL, idAt, message, NOW, settle, statusAt, pairEachTest } from './testing/conversationPair';
import { fakeOpen, fakeSeal, linkPair, setLinked, type ConversationPeer } from './testing/conversationPeer';

let clock: { now: number };
let alice: ConversationPeer;
let bob: ConversationPeer;
pairEachTest((pair) => ({ clock, alice, bob } = pair));

const statusAtAlice = (id: string) => statusAt(alice, id);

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

  it('splits answers at 2 000 messages and at the bytes given (512 KiB unless told less)', () => {
    const many = Array.from({ length: 4_500 }, (_, i) => message(idAt(NOW, i), { body: 'x' }));
    expect(splitSyncResponse(many, undefined, 65_536).length).toBeGreaterThan(3);
    expect(splitSyncResponse(many, undefined, 10_000_000).map((t) => (JSON.parse(t) as { messages: unknown[] }).messages.length)).toEqual([
      2_000, 2_000, 500,
    ]);
    const wide = Array.from({ length: 100 }, (_, i) => message(idAt(NOW, i), { body: '€'.repeat(5_000) }));
    for (const text of splitSyncResponse(wide)) expect(utf8Length(text)).toBeLessThanOrEqual(512 * 1024);
    const texts = splitSyncResponse(wide, undefined, 65_536);
    expect(texts.length).toBeGreaterThan(20);
    for (const text of texts) expect(utf8Length(text)).toBeLessThanOrEqual(65_536);
    expect(texts.flatMap((t) => (JSON.parse(t) as { messages: ChatMessage[] }).messages.map((m) => m.id))).toEqual(
      wide.map((m) => m.id),
    );
  });

  describe('on a link that takes 64 KiB', () => {
    it('a long history goes in answers that each fit, and all of it arrives', async () => {
      // 600 sealed 1 000-character messages: about 1.3 MB of answers.
      const ids = fill(bob, 600, 0, { encrypted: true, body: fakeSeal('ü'.repeat(1_000)) });
      setLinked(alice, bob, true);
      bob.links.limit = 65_536;
      alice.conversations.requestHistory(BOB);
      await vi.runAllTimersAsync(); // the answer's parts go one timer turn apart
      const answers = bob.links.sent.filter((s) => s.peerId === ALICE && s.text.includes('"sync-response"'));
      expect(answers.length).toBeGreaterThan(15);
      for (const { text } of answers) expect(utf8Length(text)).toBeLessThanOrEqual(65_536);
      for (const id of ids) expect(alice.store.has(id)).toBe(true);
    }, 30_000);

    it('a request lists the newest ids that fit', async () => {
      const ids = fill(alice, 5_000);
      setLinked(alice, bob, true);
      alice.links.limit = 65_536;
      expect(alice.conversations.requestHistory(BOB)).toBe(true);
      const [sent] = alice.links.sent.filter((s) => s.text.includes('"sync-request"'));
      expect(utf8Length(sent!.text)).toBeLessThanOrEqual(65_536);
      const { knownIds } = JSON.parse(sent!.text) as { knownIds: string[] };
      expect(knownIds.length).toBeGreaterThan(2_000);
      expect(knownIds).toEqual(ids.slice(ids.length - knownIds.length));
      // One id more would not have fitted.
      expect(utf8Length(sent!.text) + JSON.stringify(ids[0]).length + 1).toBeGreaterThan(65_536);
    }, 30_000);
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
    clock.now += 10_000; // past the limit of one request every 10 s
    void bob.receiveEnvelope(ALICE, request);
    await settle();
    const parts = bob.links.envelopes(ALICE, 'sync-response').length;
    expect(parts).toBeGreaterThan(1);
    expect(bob.logs['cr-sync'].texts('debug')).toEqual([
      `sync-request from ${ALICE.slice(0, 8)}... dropped — the previous answer is still being sent`,
    ]);
    clock.now += 10_000;
    await bob.receiveEnvelope(ALICE, request);
    await settle();
    expect(bob.links.envelopes(ALICE, 'sync-response')).toHaveLength(2 * parts);
  }, 30_000);

  it('a chat over the rate limit gets no receipt and comes back with the next history request', async () => {
    const flood = fill(bob, 2_001, 0, { senderPeerId: BOB, recipientPeerId: ALICE });
    setLinked(alice, bob, true);
    bob.links.deliver = () => {}; // bob's answers are read by the test, not delivered
    for (const id of flood) await alice.receiveEnvelope(BOB, { type: 'chat', message: bob.store.getMessage(id) });
    // Receipts are paced: let a few seconds pass for all of them to go.
    for (let i = 0; i < 5; i += 1) {
      clock.now += 1_000;
      await vi.advanceTimersByTimeAsync(1_000);
    }
    const dropped = flood.at(-1)!;
    expect(alice.store.has(dropped)).toBe(false);
    expect(alice.store.has(flood.at(-2)!)).toBe(true);
    const acknowledged = new Set(alice.links.envelopes(BOB, 'message-delivered').flatMap((e) => e.messageIds as string[]));
    expect(acknowledged.size).toBe(2_000);
    expect(acknowledged.has(dropped)).toBe(false);
    expect(alice.counters.filter((c) => c === 'webrtc.rate_limited')).toHaveLength(1);

    linkPair(alice, bob);
    alice.conversations.requestHistory(BOB);
    await settle();
    expect(alice.store.has(dropped)).toBe(true);
  }, 30_000);

  it('our own messages in a contact’s answer are refused (alice lost her database: bob’s copies do not come back as hers)', async () => {
    const written = fill(bob, 3, 0, { senderPeerId: ALICE, recipientPeerId: BOB, senderName: 'alice' });
    const his = fill(bob, 2, 10);
    setLinked(alice, bob, true);
    alice.conversations.onLinkOpen(BOB);
    await settle();
    for (const id of written) expect(alice.store.has(id)).toBe(false);
    for (const id of his) expect(alice.store.has(id)).toBe(true);
    expect(alice.logs['cr-sync'].texts('warn')).toEqual([
      `sync-response from ${BOB.slice(0, 8)}...: 3 messages naming us as sender refused — only our own devices hand those back`,
    ]);
    expect(alice.store.unreadCounts.size).toBe(0);
    expect(alice.notices).toHaveLength(0);
    expect(alice.links.envelopes(BOB, 'message-delivered')).toHaveLength(0);
  });

  it('a held message of ours in a contact’s answer counts as delivered to it, and is not sent again', async () => {
    // Bob got it, but his receipt never came back.
    alice.links.linked.add(BOB);
    const sent = await alice.conversations.sendChatMessage(BOB, 'to bob');
    await settle();
    expect(bob.store.has(sent!.id)).toBe(true);
    expect(statusAtAlice(sent!.id)).toBe('sent');
    const copy = { ...alice.store.getMessage(sent!.id)! };
    await alice.receiveEnvelope(BOB, { type: 'sync-response', messages: [copy] });
    expect(statusAtAlice(sent!.id)).toBe('delivered');
    expect(alice.links.envelopes(BOB, 'chat')).toHaveLength(1);
  });

  describe('what an answer may bring', () => {
    const D = 'd'.repeat(64);
    const sealedBody = { body: fakeSeal('x'), encrypted: true };
    type Case = { name: string; from: string; proven?: boolean; fields: Partial<ChatMessage>; taken: boolean };
    const cases: Case[] = [
      { name: 'what the answering peer wrote us, sealed', from: BOB, fields: sealedBody, taken: true },
      { name: 'what the answering peer wrote us, unsealed', from: BOB, fields: {}, taken: true },
      { name: 'ours to the answering peer, sealed with the pair key', from: BOB, fields: { senderPeerId: ALICE, recipientPeerId: BOB, ...sealedBody }, taken: false },
      { name: 'ours to the answering peer, unsealed', from: BOB, fields: { senderPeerId: ALICE, recipientPeerId: BOB }, taken: false },
      { name: 'a note of ours to ourselves', from: BOB, fields: { senderPeerId: ALICE, recipientPeerId: ALICE, ...sealedBody }, taken: false },
      { name: 'ours to another peer', from: BOB, fields: { senderPeerId: ALICE, recipientPeerId: CAROL, ...sealedBody }, taken: false },
      { name: 'what another peer wrote us', from: BOB, fields: { senderPeerId: CAROL }, taken: false },
      { name: 'a shared group’s, by another member', from: BOB, fields: { senderPeerId: CAROL, recipientPeerId: 'group-1' }, taken: true },
      { name: 'a shared group’s, in our name', from: BOB, fields: { senderPeerId: ALICE, recipientPeerId: 'group-1', ...sealedBody }, taken: true },
      { name: 'a shared group’s, by a non-member', from: BOB, fields: { senderPeerId: D, recipientPeerId: 'group-1' }, taken: false },
      { name: 'our own device: ours to another peer, sealed', from: ALICE, fields: { senderPeerId: ALICE, recipientPeerId: CAROL, ...sealedBody }, taken: true },
      { name: 'our own device: a note to ourselves, sealed', from: ALICE, fields: { senderPeerId: ALICE, recipientPeerId: ALICE, ...sealedBody }, taken: true },
      { name: 'our own device: ours, unsealed', from: ALICE, fields: { senderPeerId: ALICE, recipientPeerId: CAROL }, taken: false },
      { name: 'our own device: ours to no peer id', from: ALICE, fields: { senderPeerId: ALICE, recipientPeerId: 'group-gone', ...sealedBody }, taken: false },
      { name: 'our own device: what another peer wrote us', from: ALICE, fields: { senderPeerId: CAROL }, taken: false },
      { name: 'our own id, not proven: ours, sealed', from: ALICE, proven: false, fields: { senderPeerId: ALICE, recipientPeerId: CAROL, ...sealedBody }, taken: false },
    ];

    it.each(cases)('$name: taken $taken', async ({ from, proven = true, fields, taken }) => {
      alice.groups.set('group-1', new Set([ALICE, BOB, CAROL]));
      const m = message(idAt(NOW, 1), fields);
      const handle = alice.conversations.handlers['sync-response']!;
      await handle({ localPeerId: ALICE, ownDeviceProven: () => proven }, from, { type: 'sync-response', messages: [m] });
      expect(alice.store.has(m.id)).toBe(taken);
    });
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
