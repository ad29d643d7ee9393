// Receipts, reactions, edits, deletions, typing and the disappearing timer between two peers.
import { describe, expect, it, vi } from 'vitest';
import { ALICE, BOB, CAROL, idAt, message, NOW, settle, statusAt, pairEachTest } from './testing/conversationPair';
import { setLinked, type ConversationPeer } from './testing/conversationPeer';

let clock: { now: number };
let alice: ConversationPeer;
let bob: ConversationPeer;
pairEachTest((pair) => ({ clock, alice, bob } = pair));

const statusAtAlice = (id: string) => statusAt(alice, id);

describe('receipts', () => {
  it('a message that arrives while our side shows the link down is acknowledged delivered when the link is up again', async () => {
    setLinked(alice, bob, true);
    // Bob's link is down (ICE lost): alice's channel still carries what she sends.
    bob.links.linked.delete(ALICE);
    const sent = await alice.conversations.sendChatMessage(BOB, 'through the gap');
    await vi.advanceTimersByTimeAsync(0);
    await settle();
    expect(bob.links.envelopes(ALICE, 'message-delivered')).toHaveLength(0);
    expect(statusAtAlice(sent!.id)).toBe('sent');

    bob.links.linked.add(ALICE);
    await bob.conversations.sessionModule.linkOpen!.flushQueued!(ALICE);
    await settle();
    expect(statusAtAlice(sent!.id)).toBe('delivered');
  });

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
    // Received and stored: a delivery receipt waits for the native store.
    for (const id of ids) bob.store.addMessage(message(id, { senderPeerId: ALICE, recipientPeerId: BOB, senderName: 'alice' }));
    for (const id of ids) bob.conversations.receipts.send(ALICE, 'message-delivered', [id]);
    const times = () => bob.links.envelopes(ALICE, 'message-delivered').length;
    await vi.advanceTimersByTimeAsync(0);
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
    await settle();
    expect(bob.links.sent).toHaveLength(0);
    expect(bob.store.unreadCounts.has(ALICE)).toBe(false);
    setLinked(alice, bob, true);
    bob.conversations.sendReadReceipts(ALICE);
    await settle();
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
