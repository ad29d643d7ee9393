import { describe, expect, it } from 'vitest';
import { BOB, CAROL, harness, ME, msg, NOW, row, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';
import { FIRST_LOAD_PAGE, LOAD_PAGE, MAX_HELD_MESSAGES, MessageStore, newUlid } from '../messageStore';
import type { NativeInvoke } from '../../services/nativeCommands';
import { FakeMessageDb } from '../testing/fakeMessageDb';
import { recordingLogger } from '../testing/recordingLogger';

fakeTimersForEachTest();

/**
 * A store whose older pages of the start-up load (the calls with a cursor)
 * are read from the fake database when asked but answered only when the test
 * lets them through, so that other work can happen between the two.
 */
function pagedHarness() {
  const db = new FakeMessageDb();
  const logs = recordingLogger();
  const idle: Array<() => void> = [];
  const waiting: Array<() => void> = [];
  const call: NativeInvoke = (name, ...args) => {
    const answer = db.call(name, ...args);
    const paged = name === 'db_get_all_messages' && (args[0] as { beforeId?: unknown } | undefined)?.beforeId !== undefined;
    if (!paged) return answer;
    return new Promise((resolve, reject) => waiting.push(() => answer.then(resolve, reject)));
  };
  const store = new MessageStore({ call, now: () => NOW, scheduleIdle: (cb) => idle.push(cb), count: () => {}, log: logs });
  return {
    store,
    db,
    logs,
    idle,
    pending: () => waiting.length,
    /** Answers the page asked for and lets the store take it. */
    async answerPage(): Promise<void> {
      waiting.shift()!();
      await settle();
    },
  };
}

const pageCalls = (db: FakeMessageDb) => db.callsOf('db_get_all_messages');

describe('paged start-up load', () => {
  it.each([
    { stored: 5, held: 5, calls: 1 },
    { stored: FIRST_LOAD_PAGE, held: FIRST_LOAD_PAGE, calls: 2 },
    { stored: FIRST_LOAD_PAGE + 1, held: FIRST_LOAD_PAGE + 1, calls: 2 },
    { stored: MAX_HELD_MESSAGES, held: MAX_HELD_MESSAGES, calls: 11 },
    { stored: 62_345, held: MAX_HELD_MESSAGES, calls: 11 },
  ])('$stored stored: the newest held first, then older pages until $held, in $calls reads', async ({ stored, held, calls }) => {
    const { store, db, logs, idle } = harness();
    db.seed(Array.from({ length: stored }, (_, i) => row(seqId(i), i % 3 === 0 ? { senderPeerId: ME, recipientPeerId: CAROL } : {})));
    let notified = 0;
    store.subscribe(() => (notified += 1));
    await store.loadMessages();
    // The start-up step is done with the newest page held.
    expect(store.size).toBeGreaterThanOrEqual(Math.min(stored, FIRST_LOAD_PAGE));
    expect(store.has(seqId(stored - 1))).toBe(true);
    expect(notified).toBeGreaterThan(0);
    await store.whenLoaded();
    expect(store.loadingOlder).toBe(false);
    expect(store.size).toBe(held);
    expect(idle).toHaveLength(0);
    expect(pageCalls(db)).toHaveLength(calls);
    expect(pageCalls(db)[0]).toEqual({ limit: FIRST_LOAD_PAGE });
    // Each older page starts below the oldest id read so far.
    if (calls > 1) expect(pageCalls(db)[1]).toEqual({ limit: LOAD_PAGE, beforeId: seqId(stored - FIRST_LOAD_PAGE) });
    expect(logs.texts('info').filter((t) => t.includes('messages from SQLite'))).toEqual([`loaded ${held} messages from SQLite`]);
    // The newest `held`, in id order in the list and in each conversation.
    const expected = Array.from({ length: held }, (_, i) => stored - held + i);
    expect(store.getConversation(ME, BOB).map((m) => m.id)).toEqual(expected.filter((n) => n % 3 !== 0).map(seqId));
    expect(store.getConversation(ME, CAROL).map((m) => m.id)).toEqual(expected.filter((n) => n % 3 === 0).map(seqId));
    expect(store.has(seqId(stored - held - 1))).toBe(false);
  }, 60_000);

  it('tombstoned rows are not held and do not count towards the bound; statuses come with every page', async () => {
    const { store, db } = harness();
    const stored = MAX_HELD_MESSAGES + 10;
    db.seed(Array.from({ length: stored }, (_, i) => row(seqId(i), { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 3 })));
    const tombstoned = [stored - 1, stored - 2_000, stored - 30_000, 5].map(seqId);
    for (const id of tombstoned) db.tombstones.set(id, 1);
    await store.loadMessages();
    await store.whenLoaded();
    for (const id of tombstoned) expect(store.has(id)).toBe(false);
    expect(store.size).toBe(MAX_HELD_MESSAGES);
    // The oldest held is the 50 000th newest row that is not tombstoned (three of those above it are).
    expect(store.getConversation(ME, BOB)[0]!.id).toBe(seqId(7));
    expect(store.messageStatus(store.getMessage(seqId(7))!, ME)).toBe('read');
  }, 60_000);

  it('messages that arrive while older pages load are held once, in id order', async () => {
    const { store, db, pending, answerPage } = pagedHarness();
    const stored = FIRST_LOAD_PAGE + 20;
    db.seed(Array.from({ length: stored }, (_, i) => row(seqId(i * 10))));
    await store.loadMessages();
    expect(store.size).toBe(FIRST_LOAD_PAGE);
    // Older pages are read only when asked for.
    expect(pageCalls(db)).toHaveLength(1);
    expect(store.loadingOlder).toBe(true);
    const loaded = store.whenLoaded();
    expect(pending()).toBe(1);
    // A new message, an old one the database holds too (a catch-up), and one between stored ids.
    expect(store.addMessage(msg(seqId(stored * 10)))).toBe(true);
    expect(store.addMessage(msg(seqId(50)))).toBe(true);
    expect(store.addMessage(msg(seqId(55)))).toBe(true);
    await answerPage();
    await loaded;
    const ids = store.getConversation(ME, BOB).map((m) => m.id);
    expect(ids).toHaveLength(stored + 2);
    expect(ids).toEqual([...ids].sort());
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.slice(5, 8)).toEqual([seqId(50), seqId(55), seqId(60)]);
  });

  it('a conversation deleted, or all messages cleared, while older pages load is not brought back by them', async () => {
    const deleted = pagedHarness();
    const between = (i: number) => (i % 2 === 0 ? {} : { senderPeerId: ME, recipientPeerId: CAROL });
    deleted.db.seed(Array.from({ length: FIRST_LOAD_PAGE * 2 }, (_, i) => row(seqId(i), between(i))));
    await deleted.store.loadMessages();
    const pages = deleted.store.whenLoaded();
    await deleted.store.deleteConversation(ME, CAROL);
    expect(deleted.pending()).toBe(1);
    await deleted.answerPage();
    await pages;
    expect(deleted.store.getConversation(ME, CAROL)).toEqual([]);
    expect(deleted.store.getConversation(ME, BOB)).toHaveLength(FIRST_LOAD_PAGE);
    expect([...deleted.db.rows.values()].filter((r) => r.recipientPeerId === CAROL)).toEqual([]);

    const cleared = pagedHarness();
    cleared.db.seed(Array.from({ length: FIRST_LOAD_PAGE * 2 }, (_, i) => row(seqId(i))));
    await cleared.store.loadMessages();
    const clearedPages = cleared.store.whenLoaded();
    await cleared.store.clearAllMessages();
    while (cleared.pending() > 0) await cleared.answerPage();
    await clearedPages;
    expect(cleared.store.size).toBe(0);
    expect(cleared.store.addMessage(msg(seqId(3)))).toBe(false);
  });

  it('whenLoaded starts the older pages once and resolves after the last', async () => {
    const { store, db, pending, answerPage } = pagedHarness();
    db.seed(Array.from({ length: FIRST_LOAD_PAGE + LOAD_PAGE + 1 }, (_, i) => row(seqId(i))));
    await store.loadMessages();
    let loaded = false;
    void store.whenLoaded().then(() => (loaded = true));
    void store.whenLoaded();
    expect(pending()).toBe(1);
    await answerPage();
    expect(loaded).toBe(false);
    expect(pending()).toBe(1);
    await answerPage();
    await settle();
    expect(loaded).toBe(true);
    expect(store.size).toBe(FIRST_LOAD_PAGE + LOAD_PAGE + 1);
  });

  it('a failing older page keeps what was loaded and ends the load', async () => {
    const db = new FakeMessageDb();
    const logs = recordingLogger();
    db.seed(Array.from({ length: FIRST_LOAD_PAGE + 10 }, (_, i) => row(seqId(i))));
    let reads = 0;
    const call: NativeInvoke = (name, ...args) => {
      if (name === 'db_get_all_messages' && (reads += 1) === 2) return Promise.reject('row read failed: disk I/O error');
      return db.call(name, ...args);
    };
    const store = new MessageStore({ call, now: () => NOW, scheduleIdle: () => {}, count: () => {}, log: logs });
    await store.loadMessages();
    await store.whenLoaded();
    expect(store.size).toBe(FIRST_LOAD_PAGE);
    expect(logs.texts('error')).toEqual(['failed to load messages from SQLite: row read failed: disk I/O error']);
  });

  it('a receipt for a stored message beyond the bound reaches the database only', async () => {
    const { store, db } = harness();
    const own = { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 1 };
    db.seed(Array.from({ length: MAX_HELD_MESSAGES + 5 }, (_, i) => row(seqId(i), own)));
    await store.loadMessages();
    await store.whenLoaded();
    expect(store.has(seqId(2))).toBe(false);
    store.markRead([seqId(2), seqId(MAX_HELD_MESSAGES + 4)]);
    await settle();
    expect(db.callsOf('db_mark_delivered_batch')).toEqual([{ ids: [seqId(2), seqId(MAX_HELD_MESSAGES + 4)], status: 3 }]);
    expect(db.rows.get(seqId(2))!.deliveryStatus).toBe(3);
    expect(store.has(seqId(2))).toBe(false);
    expect(store.messageStatus(store.getMessage(seqId(MAX_HELD_MESSAGES + 4))!, ME)).toBe('read');
  }, 60_000);
});

describe('loading', () => {
  it('takes statuses from the stored delivery status and skips deleted rows', async () => {
    const { store, db, logs } = harness();
    const own = { senderPeerId: ME, recipientPeerId: BOB };
    db.seed([
      row(seqId(1), { ...own, deliveryStatus: 0 }),
      row(seqId(2), { ...own, deliveryStatus: 1 }),
      row(seqId(3), { ...own, deliveryStatus: 2 }),
      row(seqId(4), { ...own, deliveryStatus: 3, replyTo: seqId(1), edited: true, editedAt: 9 }),
      row(seqId(5)),
    ]);
    db.tombstones.set(seqId(5), 1);
    db.reactions.push({ messageId: seqId(1), emoji: '👍', peerId: BOB });
    await store.loadMessages();
    expect([1, 2, 3, 4].map((n) => store.messageStatus(store.getMessage(seqId(n))!, ME))).toEqual([
      'queued',
      'sent',
      'delivered',
      'read',
    ]);
    expect(store.getMessage(seqId(4))).toMatchObject({ replyTo: seqId(1), edited: true, editedAt: 9 });
    expect(store.getMessage(seqId(1))).not.toHaveProperty('replyTo');
    expect(store.getMessage(seqId(1))).not.toHaveProperty('deliveryStatus');
    expect(store.has(seqId(5))).toBe(false);
    expect(store.reactionsOf(seqId(1))?.get('👍')).toEqual([BOB]);
    expect(logs.texts('info')).toEqual([
      'loaded 1 deleted message IDs',
      'loaded 5 messages from SQLite',
      'loaded 1 reactions',
    ]);
  });

  it('a failing tombstone load is logged and the history still loads', async () => {
    const { store, db, logs } = harness();
    db.fail('db_prune_deleted_ids');
    db.seed([row(seqId(1))]);
    await store.loadMessages();
    expect(logs.texts('warn')[0]).toMatch(/^failed to load deleted message IDs:/);
    expect(store.size).toBe(1);
  });

  it('loadNewMessages starts after the newest id that is not dated in the future', async () => {
    const { store, db } = harness();
    const past = newUlid(NOW - 60_000, (n) => new Uint8Array(n));
    const future = newUlid(NOW + 365 * 86_400_000, (n) => new Uint8Array(n));
    store.addMessage(msg(past));
    store.addMessage(msg(future));
    await settle();
    const merged = newUlid(NOW - 1_000, (n) => new Uint8Array(n));
    db.seed([row(merged)]);
    await store.loadNewMessages();
    expect(db.callsOf('db_get_messages_since')).toEqual([{ lastId: past }]);
    expect(store.getConversation(ME, BOB).map((m) => m.id)).toEqual([past, merged, future]);
  });
});
