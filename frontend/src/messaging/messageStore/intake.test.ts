import { describe, expect, it, vi } from 'vitest';
import { BOB, CAROL, harness, ME, msg, row, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';
import { MAX_HELD_MESSAGES, MessageStore } from '../messageStore';
import { FakeMessageDb } from '../testing/fakeMessageDb';

fakeTimersForEachTest();

describe('adding messages', () => {
  it('keeps id order across out-of-order insertions, in the list and per conversation', async () => {
    const { store } = harness();
    for (const n of [5, 1, 3, 2, 4]) store.addMessage(msg(seqId(n)));
    store.addMessage(msg(seqId(6), { senderPeerId: CAROL }));
    expect(store.getConversation(ME, BOB).map((m) => m.id)).toEqual([1, 2, 3, 4, 5].map(seqId));
    expect(store.getConversation(ME, CAROL).map((m) => m.id)).toEqual([seqId(6)]);
    await settle();
  });

  it('a held id is a counted duplicate; a deleted id is refused silently; an unknown deletion is not remembered', async () => {
    const { store, counters } = harness();
    expect(store.addMessage(msg(seqId(1)))).toBe(true);
    expect(store.addMessage(msg(seqId(1)))).toBe(false);
    expect(counters.filter((c) => c === 'messages.duplicate')).toHaveLength(1);

    expect(store.deleteMessage(seqId(1))).toBe(true);
    const before = counters.length;
    expect(store.addMessage(msg(seqId(1)))).toBe(false);
    expect(counters.length).toBe(before);

    expect(store.deleteMessage(seqId(9))).toBe(false);
    expect(store.addMessage(msg(seqId(9)))).toBe(true);
    await settle();
  });

  it('hands out the same frozen conversation list until that conversation changes', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(1)));
    store.addMessage(msg(seqId(2), { senderPeerId: CAROL }));
    const bob = store.getConversation(ME, BOB);
    const carol = store.getConversation(ME, CAROL);
    expect(Object.isFrozen(bob)).toBe(true);
    expect(store.getConversation(BOB, ME)).toBe(bob);

    store.addMessage(msg(seqId(3)));
    expect(store.getConversation(ME, BOB)).not.toBe(bob);
    expect(store.getConversation(ME, CAROL)).toBe(carol);

    const beforeStatus = store.getConversation(ME, CAROL);
    store.markRead([seqId(2)]);
    expect(store.getConversation(ME, CAROL)).not.toBe(beforeStatus);
    await settle();
  });

  it('indexes unsealed text at once, never sealed bodies or file offers', async () => {
    const { store, db } = harness();
    store.addMessage(msg(seqId(1), { body: 'hello' }));
    store.addMessage(msg(seqId(2), { body: 'ab'.repeat(40), encrypted: true }));
    store.addMessage(msg(seqId(3), { body: '{}', messageType: 'file-offer' }));
    await settle();
    expect([...db.indexed]).toEqual([[seqId(1), 'hello']]);
  });

  it('files a message to a known group under the group too', async () => {
    const { store } = harness({ isKnownGroup: (id) => id === 'group-1' });
    store.addMessage(msg(seqId(1), { recipientPeerId: 'group-1' }));
    store.addMessage(msg(seqId(2), { recipientPeerId: 'group-2' }));
    expect(store.getGroupConversation('group-1').map((m) => m.id)).toEqual([seqId(1)]);
    expect(store.getGroupConversation('group-2')).toEqual([]);
    await settle();
  });
});

describe('storing a new message', () => {
  it('retries after 1 s and 2 s, then shows failed', async () => {
    const { store, db, logs, counters } = harness();
    db.fail('db_add_message', 3);
    store.addMessage(msg(seqId(1), { senderPeerId: ME, recipientPeerId: BOB }));
    await settle();
    expect(db.callsOf('db_add_message')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(db.callsOf('db_add_message')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(db.callsOf('db_add_message')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(db.callsOf('db_add_message')).toHaveLength(3);
    await settle();
    expect(logs.texts('warn')).toEqual([
      'persist failed (attempt 1/3), retrying: db_add_message failed: disk I/O error',
      'persist failed (attempt 2/3), retrying: db_add_message failed: disk I/O error',
    ]);
    expect(logs.texts('error')).toEqual(['failed to persist message after 3 attempts: db_add_message failed: disk I/O error']);
    expect(counters).toContain('messages.persist_failed');
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBe('failed');
  });

  it.each([
    {
      name: 'sent mark',
      act: (s: MessageStore) => s.markSent(seqId(1)),
      check: (db: FakeMessageDb) => expect(db.rows.get(seqId(1))?.deliveryStatus).toBe(1),
    },
    {
      name: 'read receipt',
      act: (s: MessageStore) => s.markRead([seqId(1)]),
      check: (db: FakeMessageDb) => expect(db.rows.get(seqId(1))?.deliveryStatus).toBe(3),
    },
    {
      name: 'edit',
      act: (s: MessageStore) => s.editMessage(seqId(1), 'changed', false),
      check: (db: FakeMessageDb) => expect(db.rows.get(seqId(1))).toMatchObject({ body: 'changed', edited: true }),
    },
    {
      name: 'deletion',
      act: (s: MessageStore) => s.deleteMessage(seqId(1)),
      check: (db: FakeMessageDb) => {
        expect(db.rows.has(seqId(1))).toBe(false);
        expect(db.tombstones.has(seqId(1))).toBe(true);
      },
    },
  ])('a $name issued while the insert is retried is applied after the row lands', async ({ act, check }) => {
    const { store, db } = harness();
    db.fail('db_add_message', 1);
    store.addMessage(msg(seqId(1), { senderPeerId: ME, recipientPeerId: BOB }));
    await settle();
    act(store);
    await settle();
    await vi.advanceTimersByTimeAsync(1_000);
    await settle();
    // The message's own writes: not its search entry, nor the deletion mark (an app setting, no row).
    const names = db.calls.map((c) => c.name).filter((n) => n !== 'db_index_message' && n !== 'db_set_app_setting');
    expect(names.filter((n) => n === 'db_add_message')).toHaveLength(2);
    expect(names.indexOf('db_add_message', 1)).toBeLessThan(names.findIndex((n) => n !== 'db_add_message'));
    check(db);
  });
});

describe('eviction', () => {
  it.each([
    { added: 1, passes: [1] },
    { added: 10_000, passes: [5_000, 5_000] },
    { added: 12_345, passes: [5_000, 5_000, 2_345] },
  ])('$added new rows beyond a full store are trimmed to 50 000 by idle passes $passes', async ({ added, passes }) => {
    const { store, db, logs, runIdle, idle } = harness();
    const total = MAX_HELD_MESSAGES + added;
    db.seed(Array.from({ length: MAX_HELD_MESSAGES }, (_, i) => row(seqId(i), { deliveryStatus: 3 })));
    await store.loadMessages();
    await store.whenLoaded();
    expect(store.size).toBe(MAX_HELD_MESSAGES);
    expect(idle).toHaveLength(0);
    db.seed(Array.from({ length: added }, (_, i) => row(seqId(MAX_HELD_MESSAGES + i), { deliveryStatus: 3 })));
    await store.loadNewMessages();
    expect(store.size).toBe(total);
    expect(idle).toHaveLength(1);
    runIdle();
    expect(store.size).toBe(50_000);
    expect(logs.texts('info').filter((t) => t.startsWith('evicted'))).toEqual(
      passes.map((n) => `evicted ${n} oldest messages from memory cache`),
    );
    const first = total - 50_000;
    expect(store.getConversation(ME, BOB)[0]!.id).toBe(seqId(first));
    expect(store.has(seqId(first - 1))).toBe(false);
    // Evicted messages stay in the database and are not deleted.
    expect(store.isDeleted(seqId(0))).toBe(false);
    expect(db.rows.has(seqId(0))).toBe(true);
  }, 60_000);
});
