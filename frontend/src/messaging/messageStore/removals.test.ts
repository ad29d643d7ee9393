import { describe, expect, it, vi } from 'vitest';
import { BOB, CAROL, harness, ME, msg, NOW, row, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

describe('edits, opened bodies and deletions', () => {
  it('an edit changes the cache key, so the old opened text is not shown; each (id, edit) is indexed once', async () => {
    const { store, db, clock } = harness();
    store.addMessage(msg(seqId(1), { body: 'aa'.repeat(30), encrypted: true }));
    const original = store.getMessage(seqId(1))!;
    store.cacheDecryptedBody(original, 'first');
    store.cacheDecryptedBody(original, 'first');
    expect(store.cachedDecryptedBody(original)).toBe('first');
    vi.advanceTimersByTime(0);

    clock.now += 5;
    expect(store.editMessage(seqId(1), 'bb'.repeat(30), true)).toBe(true);
    const edited = store.getMessage(seqId(1))!;
    expect(edited).not.toBe(original);
    expect(edited).toMatchObject({ edited: true, editedAt: NOW + 5 });
    expect(store.cachedDecryptedBody(edited)).toBeUndefined();
    store.cacheDecryptedBody(edited, 'second');
    vi.advanceTimersByTime(0);
    await settle();
    expect(db.callsOf('db_index_message')).toHaveLength(2);
    expect(store.editMessage(seqId(99), 'x', false)).toBe(false);
  });

  it('keeps at most 5 000 opened bodies, oldest out', async () => {
    const { store } = harness();
    for (let i = 0; i < 5_001; i += 1) store.cacheDecryptedBody(msg(seqId(i)), `t${i}`);
    expect(store.cachedDecryptedBody(msg(seqId(0)))).toBeUndefined();
    expect(store.cachedDecryptedBody(msg(seqId(5_000)))).toBe('t5000');
    await settle();
  });

  it('deleting a conversation removes both directions only and records the ids', async () => {
    const { store, db } = harness();
    store.addMessage(msg(seqId(1)));
    store.addMessage(msg(seqId(2), { senderPeerId: ME, recipientPeerId: BOB }));
    store.addMessage(msg(seqId(3), { senderPeerId: CAROL }));
    await store.deleteConversation(ME, BOB);
    expect(store.getConversation(ME, BOB)).toEqual([]);
    expect(store.getConversation(ME, CAROL)).toHaveLength(1);
    expect(store.isDeleted(seqId(1)) && store.isDeleted(seqId(2))).toBe(true);
    expect([...db.rows.keys()]).toEqual([seqId(3)]);
  });

  it('expired messages go within 10 s of the sweep start and are recorded deleted; expiry 0 never', async () => {
    const { store, clock } = harness();
    await store.loadMessages();
    store.addMessage(msg(seqId(1), { expiresAt: NOW + 1_000 }));
    store.addMessage(msg(seqId(2), { expiresAt: 0 }));
    clock.now += 2_000;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.has(seqId(1))).toBe(false);
    expect(store.isDeleted(seqId(1))).toBe(true);
    expect(store.has(seqId(2))).toBe(true);
  });
});

describe('Delete all messages', () => {
  it('keeps the tombstones and records the cleared ids, so catch-up cannot restore them', async () => {
    const { store, db } = harness();
    db.tombstones.set('old-tombstone', 5);
    db.seed([row(seqId(1)), row(seqId(2))]);
    await store.loadMessages();
    store.addMessage(msg(seqId(3)));
    await settle();
    await store.clearAllMessages();
    expect(store.size).toBe(0);
    expect(db.callsOf('db_clear_deleted_messages')).toHaveLength(0);
    expect([...db.tombstones.keys()].sort()).toEqual([seqId(1), seqId(2), seqId(3), 'old-tombstone'].sort());
    for (const id of [seqId(1), seqId(3), 'old-tombstone']) expect(store.addMessage(msg(id))).toBe(false);
  });

  it('also refuses ids that had been trimmed from memory before the clear', async () => {
    const { store, db, runIdle } = harness();
    db.seed(Array.from({ length: 50_001 }, (_, i) => row(seqId(i))));
    await store.loadMessages();
    runIdle();
    expect(store.has(seqId(0))).toBe(false);
    await store.clearAllMessages();
    expect(store.addMessage(msg(seqId(0)))).toBe(false);
  }, 60_000);
});
