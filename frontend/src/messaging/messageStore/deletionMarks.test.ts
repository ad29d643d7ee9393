import { describe, expect, it, vi } from 'vitest';
import { DELETION_MARKS_SETTING, MAX_DELETION_MARKS } from './deletionMarks';
import { FakeMessageDb } from '../testing/fakeMessageDb';
import { BOB, CAROL, harness, ME, msg, NOW, row, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

const GROUP = '01JGROUP0000000000000000AA';
const marksOf = (list: readonly { id: string; timestamp: number }[]) => list.map((m) => [m.id, m.timestamp]);

/** A store over `db` that has done its start-up load, as after a reload of the page. */
async function reopened(db: FakeMessageDb, groups: readonly string[] = []) {
  const next = harness({ isKnownGroup: (id) => groups.includes(id) });
  for (const [id, r] of db.rows) next.db.rows.set(id, r);
  for (const [key, value] of db.settings) next.db.settings.set(key, value);
  await next.store.loadMessages();
  return next;
}

describe('deletion marks', () => {
  it('a deleted message leaves a mark at its place in its own conversation only; one that expired or was never held leaves none', async () => {
    const { store, clock } = harness();
    await store.loadMessages();
    store.addMessage(msg(seqId(1), { timestamp: NOW - 3 }));
    store.addMessage(msg(seqId(2), { senderPeerId: ME, recipientPeerId: BOB, timestamp: NOW - 2 }));
    store.addMessage(msg(seqId(3), { senderPeerId: CAROL, timestamp: NOW - 1 }));
    store.addMessage(msg(seqId(4), { expiresAt: NOW + 1_000 }));
    const bob = store.directConversation(ME, BOB);
    const told = vi.fn();
    bob.subscribe(told);

    expect(store.deleteMessage(seqId(2))).toBe(true);
    expect(told).toHaveBeenCalled();
    expect(marksOf(bob.getSnapshot().deleted)).toEqual([[seqId(2), NOW - 2]]);
    expect(bob.getSnapshot().messages.map((m) => m.id)).toEqual([seqId(1), seqId(4)]);
    expect(store.directConversation(ME, CAROL).getSnapshot().deleted).toEqual([]);

    store.deleteMessage(seqId(1));
    expect(marksOf(bob.getSnapshot().deleted)).toEqual([
      [seqId(1), NOW - 3],
      [seqId(2), NOW - 2],
    ]);
    expect(store.deleteMessage(seqId(99))).toBe(false);
    clock.now += 2_000;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.has(seqId(4))).toBe(false);
    expect(bob.getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(1), seqId(2)]);
  });

  it('a group message leaves its mark in the group conversation', async () => {
    const { store } = harness({ isKnownGroup: (id) => id === GROUP });
    store.addMessage(msg(seqId(1), { recipientPeerId: GROUP }));
    const group = store.groupConversation(GROUP);
    const before = group.getSnapshot();
    store.deleteMessage(seqId(1));
    expect(group.getSnapshot()).not.toBe(before);
    expect(group.getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(1)]);
    // Not in the pair of its sender and the group, which no screen draws.
    expect(store.directConversation(BOB, GROUP).getSnapshot().deleted).toEqual([]);
    await settle();
  });

  it('survives a reload: the next store draws the marks with the first rows, in direct and group conversations', async () => {
    const { store, db } = harness({ isKnownGroup: (id) => id === GROUP });
    db.seed([row(seqId(1)), row(seqId(2)), row(seqId(3), { recipientPeerId: GROUP })]);
    await store.loadMessages();
    store.deleteMessage(seqId(2));
    store.deleteMessage(seqId(3));
    await settle();

    const next = await reopened(db, [GROUP]);
    expect(next.store.getConversation(ME, BOB).map((m) => m.id)).toEqual([seqId(1)]);
    expect(next.store.directConversation(ME, BOB).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(2)]);
    expect(next.store.groupConversation(GROUP).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(3)]);
    // Loaded before the first page: read once, ahead of the rows.
    const order = next.db.calls.map((c) => c.name);
    expect(order.indexOf('db_get_app_setting')).toBeLessThan(order.indexOf('db_get_all_messages'));
  });

  it('deleting a conversation takes its marks and leaves the others; "Delete all messages" takes every mark, in memory and stored', async () => {
    const { store, db } = harness();
    store.addMessage(msg(seqId(1)));
    store.addMessage(msg(seqId(2), { senderPeerId: CAROL }));
    store.deleteMessage(seqId(1));
    store.deleteMessage(seqId(2));
    await store.deleteConversation(ME, BOB);
    expect(store.directConversation(ME, BOB).getSnapshot().deleted).toEqual([]);
    expect(store.directConversation(ME, CAROL).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(2)]);
    await settle();
    expect((await reopened(db)).store.directConversation(ME, CAROL).getSnapshot().deleted).toHaveLength(1);

    await store.clearAllMessages();
    expect(store.directConversation(ME, CAROL).getSnapshot().deleted).toEqual([]);
    await settle();
    expect((await reopened(db)).store.directConversation(ME, CAROL).getSnapshot().deleted).toEqual([]);
  });

  it.each([
    ['text that is no JSON', '{not json'],
    ['a value of another shape', JSON.stringify({ hello: 'world' })],
    ['a list', JSON.stringify([1, 2, 3])],
  ])('passes over %s and keeps working', async (_label, stored) => {
    const { store, db } = harness();
    db.settings.set(DELETION_MARKS_SETTING, stored);
    db.seed([row(seqId(1))]);
    await store.loadMessages();
    expect(store.getConversation(ME, BOB)).toHaveLength(1);
    store.deleteMessage(seqId(1));
    await settle();
    expect((await reopened(db)).store.directConversation(ME, BOB).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(1)]);
  });

  it('keeps the valid marks of a stored value and drops the bad ones', async () => {
    const { store, db } = harness();
    const key = [ME, BOB].sort().join(':');
    db.settings.set(
      DELETION_MARKS_SETTING,
      JSON.stringify({
        v: 1,
        keys: [key],
        marks: [[seqId(1), NOW, 0], [seqId(2), 'noon', 0], [seqId(3), NOW, 7], ['x'.repeat(500), NOW, 0], [seqId(4), NOW], [seqId(5), NOW, 0]],
      }),
    );
    await store.loadMessages();
    expect(store.directConversation(ME, BOB).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(1), seqId(5)]);
  });

  it(`keeps at most ${MAX_DELETION_MARKS} marks, the oldest-made out first, and writes each change as the latest state`, async () => {
    const { store, db } = harness();
    const extra = 5;
    for (let i = 0; i < MAX_DELETION_MARKS + extra; i += 1) {
      store.addMessage(msg(seqId(i)));
      store.deleteMessage(seqId(i));
    }
    const deleted = store.directConversation(ME, BOB).getSnapshot().deleted;
    expect(deleted).toHaveLength(MAX_DELETION_MARKS);
    expect(deleted[0]!.id).toBe(seqId(extra));
    await settle();
    // One write in flight at a time: the many deletions of one task are written in two.
    expect(db.callsOf('db_set_app_setting').length).toBeLessThanOrEqual(2);
    const next = await reopened(db);
    expect(next.store.directConversation(ME, BOB).getSnapshot().deleted.map((m) => m.id)).toEqual(deleted.map((m) => m.id));
  });

  it('a failed write is logged and the next change writes the whole state again', async () => {
    const { store, db, logs } = harness();
    db.fail('db_set_app_setting');
    store.addMessage(msg(seqId(1)));
    store.addMessage(msg(seqId(2)));
    store.deleteMessage(seqId(1));
    await settle();
    expect(logs.texts('warn').some((t) => t.startsWith('failed to persist deletion marks:'))).toBe(true);
    store.deleteMessage(seqId(2));
    await settle();
    const next = await reopened(db);
    expect(next.store.directConversation(ME, BOB).getSnapshot().deleted.map((m) => m.id)).toEqual([seqId(1), seqId(2)]);
  });
});
