import { describe, expect, it } from 'vitest';
import { BOB, CAROL, harness, ME, msg, row, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';
import { MAX_HELD_MESSAGES } from '../messageStore';

fakeTimersForEachTest();

describe('reactions and unread counts', () => {
  it('adds once, removes, drops empty entries and persists each change', async () => {
    const { store, db } = harness();
    expect(store.addReaction(seqId(1), '👍', BOB)).toBe(true);
    expect(store.addReaction(seqId(1), '👍', BOB)).toBe(false);
    const view = store.reactionsOf(seqId(1));
    expect(store.reactionsOf(seqId(1))).toBe(view);
    expect(store.removeReaction(seqId(1), '👍', BOB)).toBe(true);
    expect(store.removeReaction(seqId(1), '👍', BOB)).toBe(false);
    expect(store.reactionsOf(seqId(1))).toBeUndefined();
    await settle();
    expect(db.reactions).toEqual([]);
    expect(db.callsOf('db_add_reaction')).toHaveLength(1);
    expect(db.callsOf('db_remove_reaction')).toHaveLength(1);
  });

  it('replaces the unread map on every change', () => {
    const { store } = harness();
    const first = store.getSnapshot();
    store.incrementUnread(BOB);
    store.incrementUnread(BOB);
    const second = store.getSnapshot();
    expect(second).not.toBe(first);
    expect(second.unread.get(BOB)).toBe(2);
    store.clearUnread(BOB);
    expect(store.getSnapshot().unread.has(BOB)).toBe(false);
    expect(second.unread.get(BOB)).toBe(2);
  });
});

describe('names and search', () => {
  it('falls back to the newest sender name, then to the short label', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(1), { senderName: 'old' }));
    store.addMessage(msg(seqId(2), { senderName: 'new' }));
    expect(store.displayNameOf(BOB)).toBe('new');
    store.rememberDisplayName(BOB, 'cached');
    expect(store.peerLabel(BOB)).toBe('cached');
    expect(store.peerLabel(CAROL)).toBe('Unknown (cccccc)');
    await settle();
  });

  it('the sender name follows its newest held message as messages are deleted and evicted', async () => {
    const { store, db, runIdle } = harness();
    db.seed([
      row(seqId(1), { senderPeerId: CAROL, senderName: 'carol-old' }),
      row(seqId(2), { senderPeerId: CAROL, senderName: '' }),
      ...Array.from({ length: MAX_HELD_MESSAGES - 3 }, (_, i) => row(seqId(10 + i), { senderPeerId: ME, recipientPeerId: BOB })),
    ]);
    await store.loadMessages();
    await store.whenLoaded();
    store.addMessage(msg(seqId(MAX_HELD_MESSAGES + 100), { senderPeerId: CAROL, senderName: 'carol-new' }));
    expect(store.displayNameOf(CAROL)).toBe('carol-new');
    store.deleteMessage(seqId(MAX_HELD_MESSAGES + 100));
    expect(store.displayNameOf(CAROL)).toBe('carol-old');
    expect(store.displayNameOf(BOB)).toBeUndefined();
    // Two more messages: the eviction pass drops carol's old messages.
    store.addMessage(msg(seqId(MAX_HELD_MESSAGES + 101), { senderPeerId: ME, recipientPeerId: BOB }));
    store.addMessage(msg(seqId(MAX_HELD_MESSAGES + 102), { senderPeerId: ME, recipientPeerId: BOB }));
    runIdle();
    expect(store.has(seqId(1))).toBe(false);
    expect(store.displayNameOf(CAROL)).toBeUndefined();
    await settle();
  }, 60_000);

  it('a blank query asks nothing', async () => {
    const { store, db } = harness();
    expect(await store.searchMessages('   ', 20)).toEqual([]);
    expect(db.callsOf('db_search_messages')).toHaveLength(0);
    await store.searchMessages('hello', 20);
    expect(db.callsOf('db_search_messages')).toEqual([{ query: 'hello', limit: 20 }]);
  });
});
