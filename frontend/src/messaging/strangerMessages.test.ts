// Strangers' direct messages in the conversations: held apart, released into
// their conversation (by the user or by becoming a contact), or discarded.
import { describe, expect, it } from 'vitest';
import type { ChatMessage } from './messageStore';
import { heldMessagesSetting, MAX_HELD_PER_STRANGER } from './strangerHold';
import { ALICE, BOB, CAROL, idAt, message, NOW, settle, pairEachTest } from './testing/conversationPair';
import { ConversationPeer, fakeSeal, setLinked } from './testing/conversationPeer';

let clock: { now: number };
let alice: ConversationPeer;
let bob: ConversationPeer;
pairEachTest((pair) => ({ clock, alice, bob } = pair));

const held = (peer: ConversationPeer, peerId: string) => peer.conversations.strangers.hold.heldFrom(peerId).map((m) => m.id);
const chatFrom = (peer: ConversationPeer, from: string, m: ChatMessage) => peer.receiveEnvelope(from, { type: 'chat', message: m });
const receiptsTo = (peer: ConversationPeer, peerId: string) =>
  (peer.links.envelopes(peerId, 'message-delivered') as Array<{ messageIds: string[] }>).flatMap((e) => e.messageIds);

describe("a stranger's direct messages", () => {
  it('are held: no conversation, unread count, notification, receipt, name or push; a contact passes as before', async () => {
    alice.contacts.strangers.add(BOB);
    setLinked(alice, bob, true);
    const sealed = message(idAt(NOW, 1), { body: fakeSeal('hi'), encrypted: true, senderName: 'not bob' });
    const plain = message(idAt(NOW, 2));
    await chatFrom(alice, BOB, sealed);
    await chatFrom(alice, BOB, plain);
    await settle();
    expect(held(alice, BOB)).toEqual([sealed.id, plain.id]);
    expect(alice.store.has(sealed.id) || alice.store.has(plain.id)).toBe(false);
    expect(alice.store.unreadCounts.size).toBe(0);
    expect(alice.notices).toHaveLength(0);
    expect(receiptsTo(alice, BOB)).toEqual([]);
    expect(alice.store.displayNameOf(BOB)).toBeUndefined();
    expect(alice.pushes).toBe(0);
    expect(alice.db.rows.size).toBe(0);

    const fromCarol = message(idAt(NOW, 3), { senderPeerId: CAROL });
    alice.links.linked.add(CAROL);
    await chatFrom(alice, CAROL, fromCarol);
    await settle();
    expect(alice.store.has(fromCarol.id)).toBe(true);
    expect(receiptsTo(alice, CAROL)).toEqual([fromCarol.id]);
  });

  it('our own devices and the groups we share with a stranger are never held', async () => {
    alice.contacts.strangers.add(ALICE).add(CAROL);
    alice.groups.set('group-1', new Set([ALICE, BOB, CAROL]));
    const note = message(idAt(NOW, 1), { senderPeerId: ALICE, recipientPeerId: ALICE });
    const inGroup = message(idAt(NOW, 2), { senderPeerId: CAROL, recipientPeerId: 'group-1' });
    await chatFrom(alice, ALICE, note);
    await chatFrom(alice, CAROL, inGroup);
    await settle();
    expect(alice.store.has(note.id) && alice.store.has(inGroup.id)).toBe(true);
    expect(alice.conversations.strangers.hold.getSnapshot().total).toBe(0);
  });

  it('in a history answer are held too, within the same limit', async () => {
    alice.contacts.strangers.add(BOB);
    const answer = Array.from({ length: MAX_HELD_PER_STRANGER + 5 }, (_, i) => message(idAt(NOW, i)));
    await alice.receiveEnvelope(BOB, { type: 'sync-response', messages: answer });
    expect(held(alice, BOB)).toEqual(answer.slice(0, MAX_HELD_PER_STRANGER).map((m) => m.id));
    expect(alice.store.size).toBe(0);
    expect(alice.logs.webrtc.texts('warn')).toEqual([`dropped messages from stranger ${BOB.slice(0, 8)}... — 50 held from this stranger`]);
  });

  it('become a contact: released into the conversation, counted unread, with receipts; a held copy of a stored id adds nothing', async () => {
    alice.contacts.strangers.add(BOB);
    setLinked(alice, bob, true);
    const messages = [1, 2, 3].map((n) => message(idAt(NOW, n), { senderName: `bob ${n}` }));
    for (const m of messages) await chatFrom(alice, BOB, m);
    alice.store.addMessage(messages[0]!);
    alice.contacts.accept(BOB);
    await settle();
    expect(alice.conversations.strangers.hold.getSnapshot().total).toBe(0);
    expect(alice.store.getConversation(ALICE, BOB).map((m) => m.id)).toEqual(messages.map((m) => m.id));
    expect(alice.store.unreadCounts.get(BOB)).toBe(2);
    expect(receiptsTo(alice, BOB)).toEqual([messages[1]!.id, messages[2]!.id]);
    expect(alice.store.displayNameOf(BOB)).toBe('bob 3');
    expect(alice.logs['cr-sync'].texts('info')).toContain(`released 2 held messages from ${BOB.slice(0, 8)}...`);
    // From now on its messages go straight in.
    const next = message(idAt(NOW, 9));
    await chatFrom(alice, BOB, next);
    expect(alice.store.has(next.id)).toBe(true);
  });

  it('released while its link is closed get their receipts when it opens; discarded ones are gone for good', async () => {
    alice.contacts.strangers.add(BOB).add(CAROL);
    const fromBob = message(idAt(NOW, 1));
    const fromCarol = message(idAt(NOW, 2), { senderPeerId: CAROL });
    await chatFrom(alice, BOB, fromBob);
    await chatFrom(alice, CAROL, fromCarol);
    expect(alice.conversations.strangers.release(BOB)).toBe(1);
    expect(alice.conversations.strangers.discard(CAROL)).toBe(1);
    expect(receiptsTo(alice, BOB)).toEqual([]);
    setLinked(alice, bob, true);
    await alice.conversations.sessionModule.linkOpen!.flushQueued!(BOB);
    await settle();
    expect(receiptsTo(alice, BOB)).toEqual([fromBob.id]);
    alice.contacts.accept(CAROL);
    expect(alice.store.has(fromCarol.id)).toBe(false);
    // Bob stays a stranger by the contact list: a new message of his is held again.
    const later = message(idAt(NOW, 3));
    await chatFrom(alice, BOB, later);
    expect(held(alice, BOB)).toEqual([later.id]);
  });

  it('held in one session are there in the next, and released at start-up for a peer accepted since', async () => {
    alice.contacts.strangers.add(BOB).add(CAROL);
    const fromBob = message(idAt(NOW, 1));
    const fromCarol = message(idAt(NOW, 2), { senderPeerId: CAROL });
    await chatFrom(alice, BOB, fromBob);
    await chatFrom(alice, CAROL, fromCarol);
    await alice.conversations.strangers.hold.settled();

    const again = new ConversationPeer(ALICE, 'alice', clock, {}, alice.settings);
    again.contacts.strangers.add(CAROL);
    await again.conversations.sessionModule.startup!.loadHistory!();
    await again.conversations.sessionModule.startup!.finishLoads!();
    expect(again.store.has(fromBob.id)).toBe(true);
    expect(held(again, CAROL)).toEqual([fromCarol.id]);
    await again.conversations.strangers.hold.settled();
    again.conversations.destroy();

    const third = new ConversationPeer(ALICE, 'alice', clock, {}, alice.settings);
    third.contacts.strangers.add(BOB).add(CAROL);
    await third.conversations.sessionModule.startup!.finishLoads!();
    expect(third.conversations.strangers.hold.getSnapshot().peers.map((p) => p.peerId)).toEqual([CAROL]);
    third.conversations.destroy();
  });

  it('held but in the history by the next start (released as the last session ended) are left out of the hold', async () => {
    alice.contacts.strangers.add(BOB);
    const fromBob = message(idAt(NOW, 1));
    await chatFrom(alice, BOB, fromBob);
    await alice.conversations.strangers.hold.settled();

    const again = new ConversationPeer(ALICE, 'alice', clock, {}, alice.settings);
    again.contacts.strangers.add(BOB);
    again.db.seed([fromBob]);
    await again.conversations.sessionModule.startup!.loadHistory!();
    await again.conversations.sessionModule.startup!.finishLoads!();
    expect(again.store.has(fromBob.id)).toBe(true);
    expect(held(again, BOB)).toEqual([]);
    await again.conversations.strangers.hold.settled();
    expect(again.settings.get(heldMessagesSetting(BOB))).toBe('');
    again.conversations.destroy();
  });
});
