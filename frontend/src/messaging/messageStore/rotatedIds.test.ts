import { describe, expect, it } from 'vitest';
import { PeerAliases } from '../peerAliases';
import { BOB, CAROL, harness, ME, msg, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

const BOB_NEW = 'd'.repeat(64);
const BOB_NEWER = 'e'.repeat(64);
const ME_BEFORE = '9'.repeat(64);

describe('PeerAliases', () => {
  it('follows rotations to their end, ours to the id of today, and stops where a loop closes', () => {
    let local: string | null = null;
    const aliases = new PeerAliases(() => local);
    aliases.addRotations([
      [BOB, BOB_NEW],
      [BOB_NEW, BOB_NEWER],
      [CAROL, 'f'.repeat(64)],
      ['f'.repeat(64), CAROL],
    ]);
    aliases.setFormerLocal([{ peerId: ME_BEFORE, x25519Public: '1'.repeat(64) }]);
    expect(aliases.current(BOB)).toBe(BOB_NEWER);
    expect(aliases.current(BOB_NEW)).toBe(BOB_NEWER);
    expect([...aliases.formerIds(BOB_NEWER)].sort()).toEqual([BOB, BOB_NEW]);
    expect([CAROL, 'f'.repeat(64)]).toContain(aliases.current(CAROL));
    expect(aliases.current(ME_BEFORE)).toBe(ME_BEFORE); // our id is not known yet
    local = ME;
    expect(aliases.current(ME_BEFORE)).toBe(ME);
    expect(aliases.formerIds(ME)).toEqual([ME_BEFORE]);
    expect(aliases.formerLocalKey(ME_BEFORE)).toBe('1'.repeat(64));
    expect(aliases.formerLocalKey(BOB)).toBeUndefined();
  });
});

describe('conversations of an id that rotated', () => {
  function rotatedBob() {
    const aliases = new PeerAliases(() => ME);
    const h = harness({ aliases });
    h.store.addMessage(msg(seqId(1), { senderPeerId: BOB, recipientPeerId: ME }));
    h.store.addMessage(msg(seqId(2), { senderPeerId: ME, recipientPeerId: BOB }));
    h.store.addMessage(msg(seqId(3), { senderPeerId: CAROL, recipientPeerId: ME }));
    h.store.incrementUnread(BOB);
    h.store.incrementUnread(BOB);
    return { ...h, aliases };
  }

  it('are shown inside the new id once the rotation is acknowledged, rows untouched, and screens follow', async () => {
    const { store, aliases, db } = rotatedBob();
    const oldView = store.directConversation(ME, BOB);
    const newView = store.directConversation(BOB_NEW, ME);
    let told = 0;
    oldView.subscribe(() => (told += 1));
    expect(newView.getSnapshot().messages).toEqual([]);

    aliases.addRotations([[BOB, BOB_NEW]]);
    store.addMessage(msg(seqId(4), { senderPeerId: BOB_NEW, recipientPeerId: ME }));
    store.incrementUnread(BOB_NEW);

    const ids = (list: readonly { id: string }[]) => list.map((m) => m.id);
    expect(ids(store.getConversation(ME, BOB_NEW))).toEqual([seqId(1), seqId(2), seqId(4)]);
    expect(ids(newView.getSnapshot().messages)).toEqual([seqId(1), seqId(2), seqId(4)]);
    // A screen still on the old id shows the same conversation and hears of its new messages.
    expect(oldView.getSnapshot()).toBe(newView.getSnapshot());
    expect(told).toBeGreaterThanOrEqual(2);
    expect(ids(store.getConversation(ME, CAROL))).toEqual([seqId(3)]);
    expect(store.directPeers(ME).sort()).toEqual([CAROL, BOB_NEW].sort());
    expect(store.unreadCounts.get(BOB_NEW)).toBe(3);
    expect(store.unreadCounts.has(BOB)).toBe(false);
    // The rows keep the ids they name; catch-up knows every id of the conversation.
    expect(store.getMessage(seqId(1))!.senderPeerId).toBe(BOB);
    expect(store.conversationIdsWith(ME, BOB_NEW, [])).toEqual([seqId(1), seqId(2), seqId(4)]);
    // Only what the new id sent is acknowledged to it, and only ours to it is queued for it.
    expect(store.receivedIdsFrom(BOB_NEW, ME)).toEqual([seqId(4)]);
    expect(store.queuedMessages(ME, BOB_NEW)).toEqual([]);
    await settle();
    const stored = db.callsOf('db_add_message').map((a) => (a.message as { senderPeerId: string }).senderPeerId);
    expect(stored).toEqual([BOB, ME, CAROL, BOB_NEW]);
    expect(db.callsOf('db_edit_message')).toEqual([]);
  });

  it('are deleted with it, for every pair of ids', async () => {
    const { store, aliases, db } = rotatedBob();
    aliases.addRotations([[BOB, BOB_NEW]]);
    store.addMessage(msg(seqId(4), { senderPeerId: ME, recipientPeerId: BOB_NEW }));
    await store.deleteConversation(ME, BOB_NEW);
    expect(store.getConversation(ME, BOB_NEW)).toEqual([]);
    expect(store.getConversation(ME, CAROL)).toHaveLength(1);
    expect(db.callsOf('db_delete_messages_for_peer').map((a) => a.peerId2).sort()).toEqual([BOB, BOB_NEW].sort());
  });

  it('keep the marks of their deleted messages, in the new id\'s conversation and on a reload', async () => {
    const { store, aliases, db } = rotatedBob();
    store.deleteMessage(seqId(1));
    aliases.addRotations([[BOB, BOB_NEW]]);
    const marks = () => store.directConversation(ME, BOB_NEW).getSnapshot().deleted.map((m) => m.id);
    expect(marks()).toEqual([seqId(1)]);
    await settle();

    // Read back before the aliases are known (they come later in the start-up): filed again when they are.
    const later = new PeerAliases(() => ME);
    const next = harness({ aliases: later });
    next.db.extra.set('db_get_app_setting', (a) => db.callsOf('db_set_app_setting').filter((c) => c.key === a.key).at(-1)?.value ?? null);
    await next.store.loadMessages();
    later.addRotations([[BOB, BOB_NEW]]);
    expect(next.store.directConversation(ME, BOB_NEW).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(1)]);

    await store.deleteConversation(ME, BOB_NEW);
    expect(marks()).toEqual([]);
  });

  it('of our own former id continue under the id of today', () => {
    const aliases = new PeerAliases(() => ME);
    const { store } = harness({ aliases });
    store.addMessage(msg(seqId(1), { senderPeerId: ME_BEFORE, recipientPeerId: BOB }));
    store.addMessage(msg(seqId(2), { senderPeerId: BOB, recipientPeerId: ME_BEFORE }));
    store.addMessage(msg(seqId(3), { senderPeerId: ME_BEFORE, recipientPeerId: ME_BEFORE }));
    aliases.setFormerLocal([{ peerId: ME_BEFORE, x25519Public: '1'.repeat(64) }]);
    store.addMessage(msg(seqId(4), { senderPeerId: ME, recipientPeerId: BOB }));
    expect(store.getConversation(ME, BOB).map((m) => m.id)).toEqual([seqId(1), seqId(2), seqId(4)]);
    expect(store.getConversation(ME, ME).map((m) => m.id)).toEqual([seqId(3)]);
    expect(store.directPeers(ME).sort()).toEqual([BOB, ME].sort());
  });
});
