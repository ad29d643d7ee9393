import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FIRST_LOAD_PAGE,
  LOAD_PAGE,
  MAX_HELD_MESSAGES,
  MessageStore,
  newUlid,
  type NativeCall,
  ulidTime,
  type ChatMessage,
  type ChatMessageRow,
  type MessageStoreDeps,
} from './messageStore';
import { FakeMessageDb } from './testing/fakeMessageDb';
import { recordingLogger } from './testing/recordingLogger';

const ME = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);
const NOW = 1_760_000_000_000;

/** A sortable id: `n` zero-padded (an id of the distant past). */
function seqId(n: number): string {
  return String(n).padStart(26, '0');
}

function msg(id: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ME,
    body: `body ${id}`,
    timestamp: NOW,
    encrypted: false,
    messageType: 'text',
    ...fields,
  };
}

function row(id: string, fields: Partial<ChatMessageRow> = {}): ChatMessageRow {
  return { ...msg(id), replyTo: '', expiresAt: 0, edited: false, editedAt: 0, deliveryStatus: 0, ...fields };
}

interface Harness {
  store: MessageStore;
  db: FakeMessageDb;
  logs: ReturnType<typeof recordingLogger>;
  counters: string[];
  idle: Array<() => void>;
  runIdle(): void;
  clock: { now: number };
}

function harness(extra: Partial<MessageStoreDeps> = {}): Harness {
  const db = new FakeMessageDb();
  const logs = recordingLogger();
  const counters: string[] = [];
  const idle: Array<() => void> = [];
  const clock = { now: NOW };
  const store = new MessageStore({
    call: db.call,
    now: () => clock.now,
    scheduleIdle: (cb) => idle.push(cb),
    count: (name) => counters.push(name),
    log: logs,
    ...extra,
  });
  return {
    store,
    db,
    logs,
    counters,
    idle,
    clock,
    runIdle: () => {
      while (idle.length > 0) idle.shift()!();
    },
  };
}

/** Lets the background native calls (already resolved promises) complete. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('ULIDs', () => {
  it('writes the time in the first ten characters and one random byte per character after', () => {
    const id = newUlid(NOW, (n) => new Uint8Array(n).fill(255));
    expect(id).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(id.slice(10)).toBe('Z'.repeat(16));
    expect(ulidTime(id)).toBe(NOW);
    expect(newUlid(0, (n) => new Uint8Array(n))).toBe('0'.repeat(26));
  });

  it('refuses to make an id without a random source', () => {
    const { store } = harness({ randomBytes: null });
    expect(() => store.newMessage({ senderPeerId: ME, senderName: 'me', recipientPeerId: BOB, body: 'x' })).toThrow(
      'Failed to find a reliable PRNG',
    );
  });

  it('ulidTime is NaN for a text that is not base 32', () => {
    expect(ulidTime('not-a-ulid-at-all-00000000')).toBeNaN();
  });
});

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

describe('statuses', () => {
  const own = (id: string, to = BOB) => msg(id, { senderPeerId: ME, senderName: 'me', recipientPeerId: to });

  it.each([
    { name: 'nothing yet', steps: [], status: 'queued' },
    { name: 'sent', steps: ['sent'], status: 'sent' },
    { name: 'read never delivered', steps: ['read'], status: 'read' },
    { name: 'delivered after read', steps: ['read', 'delivered'], status: 'read' },
    { name: 'failed wins', steps: ['read', 'failed'], status: 'failed' },
    { name: 'failed cleared', steps: ['failed', 'clear'], status: 'queued' },
  ])('$name → $status', async ({ steps, status }) => {
    const { store } = harness();
    store.addMessage(own(seqId(1)));
    for (const step of steps) {
      if (step === 'sent') store.markSent(seqId(1));
      if (step === 'read') store.markRead([seqId(1)]);
      if (step === 'delivered') store.markDelivered([seqId(1)]);
      if (step === 'failed') store.markFailed(seqId(1));
      if (step === 'clear') store.clearFailed(seqId(1));
    }
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBe(status);
    await settle();
  });

  it('others’ messages have no status; a note to self has none until sent', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(1)));
    store.addMessage(own(seqId(2), ME));
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBeNull();
    expect(store.messageStatus(store.getMessage(seqId(2))!, ME)).toBeNull();
    store.markSent(seqId(2));
    expect(store.messageStatus(store.getMessage(seqId(2))!, ME)).toBe('sent');
    await settle();
  });

  it('receipts for ids not held go to the native store only, never into memory', async () => {
    const { store, db } = harness();
    await settle();
    const version = store.messageVersion;
    store.markRead([seqId(7)]);
    store.markDelivered([seqId(8)]);
    await settle();
    expect(store.messageVersion).toBe(version);
    expect(db.callsOf('db_mark_delivered_batch')).toEqual([
      { ids: [seqId(7)], status: 3 },
      { ids: [seqId(8)], status: 2 },
    ]);
    store.addMessage(own(seqId(7)));
    expect(store.messageStatus(store.getMessage(seqId(7))!, ME)).toBe('queued');
    await settle();
  });

  it('an own message that dropped out of the bounded sent set counts as queued again', async () => {
    const { store } = harness();
    for (let i = 0; i <= 10_000; i += 1) {
      store.addMessage(own(seqId(i)));
      store.markSent(seqId(i));
    }
    expect(store.messageStatus(store.getMessage(seqId(0))!, ME)).toBe('queued');
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBe('sent');
    expect(store.queuedMessages(ME, BOB).map((m) => m.id)).toEqual([seqId(0)]);
    await settle();
  }, 30_000);

  it('queued messages: own, to that peer, neither sent nor failed, no file offers, in id order', async () => {
    const { store } = harness();
    store.addMessage(own(seqId(3)));
    store.addMessage(own(seqId(1)));
    store.addMessage(own(seqId(2)));
    store.addMessage(own(seqId(4), CAROL));
    store.addMessage({ ...own(seqId(5)), messageType: 'file-offer' });
    store.addMessage(msg(seqId(6)));
    store.markSent(seqId(2));
    store.markFailed(seqId(3));
    expect(store.queuedMessages(ME, BOB).map((m) => m.id)).toEqual([seqId(1)]);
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
    const names = db.calls.map((c) => c.name).filter((n) => n !== 'db_index_message');
    expect(names.filter((n) => n === 'db_add_message')).toHaveLength(2);
    expect(names.indexOf('db_add_message', 1)).toBeLessThan(names.findIndex((n) => n !== 'db_add_message'));
    check(db);
  });
});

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
  const call: NativeCall = <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
    if (name !== 'db_get_all_messages' || args?.beforeId === undefined) return db.call<T>(name, args);
    const answer = db.call<T>(name, args);
    return new Promise<T>((resolve, reject) => waiting.push(() => answer.then(resolve, reject)));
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
    const call: NativeCall = <T>(name: string, args?: Record<string, unknown>) => {
      if (name === 'db_get_all_messages' && (reads += 1) === 2) return Promise.reject<T>('row read failed: disk I/O error');
      return db.call<T>(name, args);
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
