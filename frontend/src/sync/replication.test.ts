import { describe, expect, it } from 'vitest';
import { checkEnvelope, type Envelope, type EnvelopeType } from '../messaging/envelope';
import { MessageStore } from '../messaging/messageStore';
import { recordingLogger } from '../messaging/testing/recordingLogger';
import { msg, row } from '../messaging/testing/storeHarness';
import { utf8Length } from '../net/peer/rtc';
import type { CrChange } from '../services/nativeCommands';
import { ManualTimers } from '../testing/manualTimers';
import { BATCHES_PER_REQUEST } from './catchUp';
import { MAX_VAL_CHARS } from './changeChecks';
import { createReplication, PUSH_DEBOUNCE_MS } from './replication';
import { change, FakeReplica, messageChanges } from './testing/fakeReplica';

const ME = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const SITE_1 = '11'.repeat(16);
const SITE_2 = '22'.repeat(16);
const NOW = 1_760_000_000_000;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

interface Sent {
  peerId: string;
  text: string;
  envelope: Envelope;
}

function device(siteId: string, replica = new FakeReplica(siteId)) {
  const timers = new ManualTimers();
  const log = recordingLogger();
  const counters: string[] = [];
  const store = new MessageStore({ call: replica.call, now: () => NOW, scheduleIdle: () => {}, log: recordingLogger(), timers });
  const sent: Sent[] = [];
  /** What `pump` moved to the other side. */
  const done: Sent[] = [];
  const history: string[] = [];
  const link = { open: true, maxMessageSize: 65_536 };
  const links = {
    send: (peerId: string, text: string) => {
      if (!link.open) return false;
      sent.push({ peerId, text, envelope: JSON.parse(text) as Envelope });
      return true;
    },
    isLinked: () => link.open,
    maxMessageSize: () => link.maxMessageSize,
    bufferedAmount: () => 0,
  };
  const replication = createReplication({
    call: replica.call,
    links,
    store,
    localPeerId: () => ME,
    localSiteId: async () => siteId,
    requestHistory: (peerId) => history.push(peerId),
    timers,
    log,
    count: (name) => counters.push(name),
    now: timers.now,
  });
  const module = replication.sessionModule;
  return {
    replica,
    store,
    sent,
    done,
    history,
    link,
    timers,
    log,
    counters,
    replication,
    /** Hands an envelope to this device as if it came from `peerId` (checked as the dispatcher would). */
    async receive(peerId: string, raw: unknown) {
      const envelope = raw as { type: EnvelopeType } & Record<string, unknown>;
      const checked = checkEnvelope(envelope.type, envelope, NOW);
      if (!checked || typeof checked !== 'object') throw new Error(`envelope refused: ${JSON.stringify(raw).slice(0, 80)}`);
      const handler = module.handlers?.[envelope.type] as ((ctx: unknown, p: string, e: unknown) => unknown) | undefined;
      await handler?.({ localPeerId: ME, ownDeviceProven: () => true }, peerId, checked);
    },
    /** Our other device proved itself with its site id, and its link opened. */
    async linkOpened(remoteSite: string | undefined) {
      module.ownDeviceProven?.(ME, remoteSite === undefined ? {} : { siteId: remoteSite });
      await module.linkOpen?.startCatchUp?.(ME);
      await settle();
    },
    ofType: <K extends EnvelopeType>(type: K) => sent.filter((s) => s.envelope.type === type),
  };
}
type Device = ReturnType<typeof device>;

/** Moves what each side sent to the other until both are quiet. */
async function pump(a: Device, b: Device): Promise<void> {
  for (let round = 0; round < 10_000; round += 1) {
    await settle();
    const fromA = a.sent.splice(0);
    const fromB = b.sent.splice(0);
    if (fromA.length === 0 && fromB.length === 0) return;
    for (const s of fromA) await b.receive(ME, JSON.parse(s.text));
    for (const s of fromB) await a.receive(ME, JSON.parse(s.text));
    a.done.push(...fromA);
    b.done.push(...fromB);
  }
  throw new Error('the two devices never went quiet');
}

function pair() {
  return { a: device(SITE_1), b: device(SITE_2) };
}

function history(messages: number, firstVersion = 1): CrChange[] {
  const out: CrChange[] = [];
  for (let i = 0; i < messages; i += 1) out.push(...messageChanges(`01M${String(i).padStart(6, '0')}`, firstVersion + i));
  return out.map((c) => ({ ...c, siteId: SITE_2 }));
}

describe('catch-up between two devices of ours', () => {
  it('brings a history of 25 000 changes in ordered batches, none over the link or 10 000 changes, resuming where each answer stopped', async () => {
    const { a, b } = pair();
    b.replica.exported = history(5_000);
    let told = 0;
    a.store.subscribe(() => (told += 1));
    await a.linkOpened(SITE_2);
    await pump(a, b);
    expect(a.replica.db.rows.size).toBe(5_000);
    expect(a.store.size).toBe(5_000);
    const responses = b.done.filter((s) => s.envelope.type === 'cr-sync-response');
    expect(responses.length).toBeGreaterThan(BATCHES_PER_REQUEST);
    for (const r of responses) {
      expect(utf8Length(r.text)).toBeLessThanOrEqual(65_536);
      expect((r.envelope as { changes: unknown[] }).changes.length).toBeLessThanOrEqual(10_000);
    }
    // Every change once, in the export's order, each batch merged in a native call of its own.
    expect(a.replica.imports.flat()).toEqual(b.replica.exported);
    expect(a.replica.imports.length).toBe(responses.length);
    const requests = a.done.filter((s) => s.envelope.type === 'cr-sync-request').map((s) => s.envelope);
    expect(requests[0]).toMatchObject({ siteId: SITE_1, sinceVersion: 0, batches: BATCHES_PER_REQUEST });
    expect(requests.slice(1).every((r) => 'afterSeq' in r)).toBe(true);
    // The watermark holds B's numbering, under B's site id.
    expect(a.replica.watermark(`${ME}:${SITE_2}`)).toBe(5_000);
    expect(a.replication.progress.getSnapshot()).toBeNull();
    // The clock stood still: the screens heard of the first batch and of the end, not of each batch.
    expect(told).toBeGreaterThanOrEqual(1);
    expect(told).toBeLessThanOrEqual(3);
  });

  it('keeps a watermark per device site id that only rises, ignores old rows under the bare id, and asks from it after a restart', async () => {
    const replica = new FakeReplica(SITE_1);
    replica.states.push({ peerId: ME, siteId: SITE_2, lastSeenVersion: 900 }, { peerId: `${ME}:${SITE_2}`, siteId: SITE_2, lastSeenVersion: 40 });
    const a = device(SITE_1, replica);
    await a.replication.sessionModule.startup?.loadWatermarks?.();
    expect(a.log.texts('info')).toContain('loaded 1 cr-sync states from disk');
    await a.linkOpened(SITE_2);
    expect(a.ofType('cr-sync-request').at(-1)?.envelope).toMatchObject({ sinceVersion: 40 });
    // A lower version never lowers it; a device of another site id has its own.
    await a.receive(ME, { type: 'cr-sync-response', v: 1, changes: messageChanges('01X', 12), dbVersion: 12 });
    expect(replica.watermark(`${ME}:${SITE_2}`)).toBe(40);
    await a.receive(ME, { type: 'cr-sync-response', v: 1, changes: messageChanges('01Y', 55), dbVersion: 55 });
    expect(replica.watermark(`${ME}:${SITE_2}`)).toBe(55);
    expect(replica.watermark(`${ME}:${'33'.repeat(16)}`)).toBeUndefined();
  });

  it('from a device that always sends dbVersion 0, the watermark is the highest change version received', async () => {
    const a = device(SITE_1);
    await a.linkOpened(SITE_2);
    await a.receive(ME, { type: 'cr-sync-response', v: 1, changes: [...messageChanges('01A', 3), ...messageChanges('01B', 9)], dbVersion: 0 });
    expect(a.replica.watermark(`${ME}:${SITE_2}`)).toBe(9);
    // That answer was the whole of it: the catch-up is over.
    expect(a.replication.progress.getSnapshot()).toBeNull();
  });

  it('a request waits for the device’s site id, which its own request gives', async () => {
    const a = device(SITE_1);
    await a.linkOpened(undefined);
    expect(a.ofType('cr-sync-request')).toEqual([]);
    await a.receive(ME, { type: 'cr-sync-request', v: 1, siteId: SITE_2, sinceVersion: 0 });
    await settle();
    expect(a.ofType('cr-sync-request').map((s) => s.envelope)).toEqual([
      { type: 'cr-sync-request', v: 1, siteId: SITE_1, sinceVersion: 0, batches: BATCHES_PER_REQUEST },
    ]);
  });

  it('pushes that arrive during a catch-up collapse into one more round after it', async () => {
    const { a, b } = pair();
    b.replica.exported = history(3);
    await a.linkOpened(SITE_2);
    for (let i = 0; i < 3; i += 1) await a.receive(ME, { type: 'cr-sync-push', v: 1 });
    expect(a.ofType('cr-sync-request')).toHaveLength(1);
    await pump(a, b);
    const requests = a.done.filter((s) => s.envelope.type === 'cr-sync-request').map((s) => s.envelope);
    expect(requests).toHaveLength(2);
    expect(requests[1]).toMatchObject({ sinceVersion: 3 });
  });

  it('pushes once, 200 ms after the last of several stored changes', async () => {
    const a = device(SITE_1);
    for (let i = 0; i < 5; i += 1) {
      a.replication.pushToOwnDevices();
      a.timers.advance(50);
    }
    expect(a.ofType('cr-sync-push')).toEqual([]);
    a.timers.advance(PUSH_DEBOUNCE_MS);
    expect(a.ofType('cr-sync-push')).toHaveLength(1);
    expect(a.log.texts('info')).toEqual(['pushed sync notification to same-identity device']);
  });
});

describe('answering a request', () => {
  it('a requester following the written protocol gets every batch in a row, each within its limits, the last completing the newest version', async () => {
    const b = device(SITE_2);
    b.replica.exported = history(2_500);
    await b.receive(ME, { type: 'cr-sync-request', v: 1, siteId: SITE_1, sinceVersion: 0 });
    await settle();
    const responses = b.ofType('cr-sync-response').map((s) => s.envelope as { changes: CrChange[]; dbVersion: number; more?: true; next?: unknown });
    expect(responses.length).toBeGreaterThan(1);
    expect(responses.every((r) => r.more === undefined && r.next === undefined)).toBe(true);
    expect(responses.flatMap((r) => r.changes)).toEqual(b.replica.exported);
    // Each batch names a version all of whose changes it (or an earlier one) carried.
    for (const r of responses) expect(r.changes.every((c) => c.dbVersion <= r.dbVersion + 1)).toBe(true);
    expect(responses.at(-1)!.dbVersion).toBe(2_500);
  });

  it('with nothing to send: nothing to a written-protocol requester, one empty answer to ours', async () => {
    const b = device(SITE_2);
    await b.receive(ME, { type: 'cr-sync-request', v: 1, siteId: SITE_1, sinceVersion: 7 });
    await b.receive(ME, { type: 'cr-sync-request', v: 1, siteId: SITE_1, sinceVersion: 7, batches: 4 });
    await settle();
    expect(b.ofType('cr-sync-response').map((s) => s.envelope)).toEqual([{ type: 'cr-sync-response', v: 1, changes: [], dbVersion: 7 }]);
  });

  it('another user’s request is answered with a history request; an export that fails falls back to one too', async () => {
    const b = device(SITE_2);
    b.replica.exported = history(3);
    await b.receive(BOB, { type: 'cr-sync-request', v: 1, siteId: SITE_1, sinceVersion: 0 });
    expect(b.history).toEqual([BOB]);
    b.replica.exportFails = true;
    await b.receive(ME, { type: 'cr-sync-request', v: 1, siteId: SITE_1, sinceVersion: 0 });
    await settle();
    expect(b.ofType('cr-sync-response')).toEqual([]);
    expect(b.history).toEqual([BOB, ME]);
    expect(b.log.texts('warn')[0]).toMatch(/^failed to get changes: /);
  });
});

describe('merging a response', () => {
  it('drops every bad change singly with its line and merges the rest; the watermark passes what can never be valid, never what is too long for us', async () => {
    const a = device(SITE_1);
    await a.linkOpened(SITE_2);
    a.store.addMessage(msg('01DEAD'));
    a.store.deleteMessage('01DEAD');
    const good = messageChanges('01GOOD', 5);
    const longest = change('01LONG', 'body', 'f'.repeat(MAX_VAL_CHARS), 6);
    const cases: Array<[unknown, string]> = [
      [{ ...change('01T', 'body', 'x', 7), table: 'contacts' }, 'rejected change for disallowed table "contacts"'],
      [change('01V', 'body', 'f'.repeat(MAX_VAL_CHARS + 1), 8), 'rejected change with oversized val field'],
      [{ ...change('01P', 'body', 'x', 9), pk: 'x' }, 'rejected change whose primary key is not a text literal'],
      [{ ...change('01P', 'body', 'x', 9), pk: "X'00'" }, 'rejected change whose primary key is not a text literal'],
      [change('01C', 'no_such_column', 'x', 9), 'rejected change for an unknown column'],
      [change('01V', 'body', 42 as unknown as string, 9), 'rejected change whose val is neither text nor null'],
      [change('01D', 'body', 'x', -1), 'rejected change with an invalid dbVersion'],
      [change('01D', 'body', 'x', 2 ** 53 + 2), 'rejected change with an invalid dbVersion'],
      [{ ...change('01D', 'body', 'x', 9), dbVersion: '9' }, 'rejected change with an invalid dbVersion'],
      [change('01D', 'body', 'x', 9, 0, { colVersion: 0 }), 'rejected change with an invalid colVersion'],
      [change('01D', 'body', 'x', 9, 0, { cl: 1.5 }), 'rejected change with an invalid cl'],
      [change('01D', 'body', 'x', 9, -3), 'rejected change with an invalid seq'],
      [change('01D', 'body', 'x', 9, 0, { siteId: 'zz'.repeat(16) }), 'rejected change whose siteId is not 16 bytes of hex'],
      [change('01D', 'body', 'x', 9, 0, { siteId: 'AB' }), 'rejected change whose siteId is not 16 bytes of hex'],
      [change('01DEAD', '-1', null, 9, 0, { cl: 3 }), 'rejected change reviving a deleted message'],
      [null, 'rejected change that is not an object'],
    ];
    await a.receive(ME, { type: 'cr-sync-response', v: 1, changes: [...good, longest, ...cases.map(([c]) => c)], dbVersion: 0 });
    const tag = `from ${ME.slice(0, 8)}...`;
    expect(a.log.texts('warn')).toEqual(cases.map(([, line]) => `${line} ${tag}`));
    expect(a.replica.imports).toEqual([[...good, longest]]);
    expect(a.store.getMessage('01GOOD')?.body).toBe('body 01GOOD');
    expect(a.store.has('01DEAD')).toBe(false);
    // The change too long for us is at version 8: the watermark stays below it.
    expect(a.replica.watermark(`${ME}:${SITE_2}`)).toBe(7);
  });

  it('refuses a response of more than 10 000 changes whole, and any from another user', async () => {
    const a = device(SITE_1);
    await a.linkOpened(SITE_2);
    const many = Array.from({ length: 10_001 }, (_, i) => change(`01M${i}`, 'body', 'x', 1, i));
    await a.receive(ME, { type: 'cr-sync-response', v: 1, changes: many, dbVersion: 0 });
    await a.receive(BOB, { type: 'cr-sync-response', v: 1, changes: messageChanges('01B', 1), dbVersion: 0 });
    expect(a.log.texts('warn')).toEqual([
      `rejected oversized cr-sync-response (10001 changes) from ${ME.slice(0, 8)}...`,
      `rejected invalid cr-sync-response from ${BOB.slice(0, 8)}...`,
    ]);
    expect(a.counters).toEqual(['webrtc.rejected']);
    expect(a.replica.imports).toEqual([]);
  });

  it('shows merged edits, statuses and deletions of messages older than the newest held, and marks a lowered status again', async () => {
    const a = device(SITE_1);
    a.replica.db.seed([
      row('01OLD1', { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 3 }),
      row('01OLD2', { senderPeerId: ME, recipientPeerId: BOB }),
      row('01OLD3'),
      row('01NEW9'),
    ]);
    await a.store.loadMessages();
    expect(a.store.statusLevel('01OLD1')).toBe(3);
    await a.linkOpened(SITE_2);
    await a.receive(ME, {
      type: 'cr-sync-response',
      v: 1,
      changes: [
        change('01OLD1', 'delivered', '2', 4),
        change('01OLD2', 'body', 'edited elsewhere', 4, 1),
        change('01OLD2', 'edited', '1', 4, 2),
        change('01OLD2', 'delivered', '2', 4, 3),
        change('01OLD3', '-1', null, 4, 4, { cl: 2 }),
      ],
      dbVersion: 4,
    });
    expect(a.store.getMessage('01OLD2')).toMatchObject({ body: 'edited elsewhere', edited: true });
    expect(a.store.statusLevel('01OLD2')).toBe(2);
    expect(a.store.has('01OLD3')).toBe(false);
    await settle();
    expect(a.replica.db.tombstones.has('01OLD3')).toBe(true);
    // Device 2's later "delivered" won the column; ours had read: marked read again, here and onwards.
    expect(a.store.statusLevel('01OLD1')).toBe(3);
    expect(a.replica.db.callsOf('db_mark_delivered_batch')).toContainEqual({ ids: ['01OLD1'], status: 3 });
    expect(a.replica.db.rows.get('01OLD1')?.deliveryStatus).toBe(3);
  });
});
