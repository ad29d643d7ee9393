import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CategoryLogger } from '../services/logger';
import {
  DuplicateFilter,
  MessageDispatcher,
  RateLimiter,
  reactionKey,
  utf8LengthExceeds,
  type DispatchContext,
  type DispatchOutcome,
  type HandlerTable,
  type RejectionMetric,
} from './dispatcher';
import { ENVELOPE_TYPES, type EnvelopeType } from './envelope';

const ALICE = 'a'.repeat(64); // our own peer id in these tests
const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);
const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const ID = '01KCKX5T000123456789ABCDEF'; // a canonical ULID dated before NOW
const ID_TIME = 1_765_899_692_032; // its time: a message's timestamp lies within a day of it

/** A clock the test moves by hand. */
function manualClock(start = 1_000) {
  let t = start;
  const clock = () => t;
  clock.advance = (ms: number) => {
    t += ms;
  };
  return clock;
}

function recordingLogger() {
  const lines: Array<{ level: string; text: string }> = [];
  const at =
    (level: string) =>
    (...values: unknown[]) =>
      lines.push({ level, text: values.map(String).join(' ') });
  const logger: CategoryLogger = { debug: at('debug'), info: at('info'), warn: at('warn'), error: at('error') };
  return { logger, lines, warnings: () => lines.filter((l) => l.level === 'warn').map((l) => l.text) };
}

function context(overrides: Partial<DispatchContext> = {}): DispatchContext {
  return {
    localPeerId: ALICE,
    ownDeviceProven: () => false,
    ...overrides,
  };
}

/** Timers that run only when the test fires them; `pending` lists their delays. */
function heldTimers() {
  const waiting = new Map<number, { callback: () => void; ms: number }>();
  let next = 0;
  return {
    setTimeout: (callback: () => void, ms: number) => {
      waiting.set(++next, { callback, ms });
      return next;
    },
    clearTimeout: (handle: unknown) => waiting.delete(handle as number),
    get pending() {
      return [...waiting.values()].map((w) => w.ms);
    },
    /** Runs every waiting timer, and what they started. */
    async fire() {
      const due = [...waiting.values()];
      waiting.clear();
      for (const { callback } of due) callback();
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
  };
}

/** A dispatcher with a recording handler for every type, fresh limiter and filter, recorded logs and metrics. */
function setup(options: { handlers?: HandlerTable[]; recordAll?: boolean } = {}) {
  const monotonic = manualClock();
  const timers = heldTimers();
  const log = recordingLogger();
  const metrics: RejectionMetric[] = [];
  const received: Array<{ peerId: string; envelope: unknown }> = [];
  const recorder: HandlerTable = {};
  if (options.recordAll !== false) {
    for (const type of ENVELOPE_TYPES) {
      (recorder as Record<string, unknown>)[type] = (_ctx: DispatchContext, peerId: string, envelope: unknown) => {
        received.push({ peerId, envelope });
      };
    }
  }
  const limiter = new RateLimiter(monotonic);
  const dispatcher = new MessageDispatcher({
    handlers: options.handlers ?? [recorder],
    limiter,
    duplicates: new DuplicateFilter(monotonic),
    now: () => NOW,
    log: log.logger,
    count: (metric) => metrics.push(metric),
    timers,
  });
  const send = (data: unknown, peerId = BOB, ctx: DispatchContext = context()) =>
    dispatcher.dispatch(ctx, peerId, data);
  const json = (value: Record<string, unknown>, peerId = BOB, ctx?: DispatchContext) =>
    send(JSON.stringify(value), peerId, ctx);
  return { dispatcher, limiter, monotonic, timers, log, metrics, received, send, json };
}

const validChat = () => ({
  type: 'chat',
  v: 1,
  message: { id: ID, senderPeerId: BOB, senderName: 'bob', recipientPeerId: ALICE, body: 'hi', timestamp: ID_TIME },
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('bad input', () => {
  it.each<[string, unknown, string]>([
    ['binary data', new Uint8Array([123, 125]).buffer, 'invalid message from bbbbbbbb...'],
    ['a typed array', new Uint8Array([1]), 'invalid message from bbbbbbbb...'],
    ['text that is no JSON', '{"type":', 'invalid message from bbbbbbbb...'],
    ['null', 'null', 'invalid message from bbbbbbbb...'],
    ['a bare number', '42', 'rejected message without type from bbbbbbbb...'],
    ['an array', '[{"type":"chat"}]', 'rejected message without type from bbbbbbbb...'],
    ['no type', '{"v":1}', 'rejected message without type from bbbbbbbb...'],
    ['an empty type', '{"type":""}', 'rejected message without type from bbbbbbbb...'],
    ['a numeric type', '{"type":7}', 'rejected message without type from bbbbbbbb...'],
    ['a type only in __proto__', '{"__proto__":{"type":"typing"},"isTyping":true}', 'rejected message without type from'],
    ['an unknown type', '{"type":"offer"}', 'rejected unknown message type from bbbbbbbb...'],
    ['"__proto__"', '{"type":"__proto__"}', 'rejected unknown message type from bbbbbbbb...'],
    ['"constructor"', '{"type":"constructor"}', 'rejected unknown message type from bbbbbbbb...'],
    ['"toString"', '{"type":"toString"}', 'rejected unknown message type from bbbbbbbb...'],
    ['"hasOwnProperty"', '{"type":"hasOwnProperty"}', 'rejected unknown message type from bbbbbbbb...'],
  ])('%s is dropped with its warning', async (_name, data, warning) => {
    const t = setup();
    await expect(t.send(data)).resolves.toBe('rejected');
    expect(t.log.warnings()).toHaveLength(1);
    expect(t.log.warnings()[0]).toContain(warning);
    expect(t.metrics).toEqual(['webrtc.rejected']);
    expect(t.received).toEqual([]);
  });

  it.each<[EnvelopeType, Record<string, unknown>, string]>([
    ['chat', { message: { id: ID } }, 'rejected invalid chat message from'],
    ['sync-request', { conversationWith: BOB, knownIds: 'x' }, 'rejected invalid sync-request from'],
    ['sync-response', { messages: {} }, 'rejected invalid sync-response from'],
    ['cr-sync-request', { siteId: '', sinceVersion: 0 }, 'rejected invalid cr-sync-request from'],
    ['cr-sync-response', {}, 'rejected invalid cr-sync-response from'],
    ['key-exchange', { x25519PublicKey: 'xyz', signature: 's' }, 'rejected invalid key-exchange from'],
    ['key-rotated', { oldPublicKey: BOB, newPublicKey: BOB }, 'rejected invalid key-rotated from'],
    ['group-invite', { group: { id: 'g', name: { html: '<b>' }, members: [] } }, 'rejected invalid group invite from'],
    ['group-member-removed', { groupId: 'g' }, 'rejected invalid group-member-removed from'],
    ['group-leave', { groupId: 3 }, 'rejected invalid group-leave from'],
    ['contact-request', { displayName: '' }, 'rejected contact-request with empty displayName from'],
    ['contact-response', { accepted: true, displayName: 'n'.repeat(51) }, 'rejected contact-response with invalid displayName from'],
    ['set-disappearing-timer', { duration: -5 }, 'rejected invalid set-disappearing-timer from'],
    ['file-offer', { fileId: 'f', fileName: 'a', fileSize: 0 }, 'rejected invalid file-offer from'],
    ['file-accept', {}, 'rejected invalid file-accept from'],
    ['file-chunk', { fileId: 'f', chunkIndex: '0', totalChunks: 1, data: '' }, 'rejected invalid file-chunk from'],
    ['dir-offer', { dirId: 'd', dirName: 'n', files: [null] }, 'rejected invalid dir-offer from'],
    ['file-request', { dirId: 'd' }, 'rejected invalid file-request from'],
    ['resume-transfer', { fileId: 'f' }, 'rejected invalid resume-transfer from'],
    ['resume-accept', { fileId: 'f' }, 'rejected invalid resume-accept from'],
    ['resume-reject', {}, 'rejected invalid resume-reject from'],
  ])('an invalid %s is dropped with its warning', async (type, fields, warning) => {
    const t = setup();
    await expect(t.json({ type, v: 1, ...fields })).resolves.toBe('rejected');
    expect(t.log.warnings()).toEqual([`${warning} bbbbbbbb...`]);
    expect(t.metrics).toEqual(['webrtc.rejected']);
    expect(t.received).toEqual([]);
  });

  it.each<[EnvelopeType, Record<string, unknown>]>([
    ['message-read', { messageIds: Array.from({ length: 1_001 }, (_, i) => `m${i}`) }],
    ['message-delivered', { messageIds: [1] }],
    ['message-reaction', { messageId: ID, emoji: '' }],
    ['message-edit', { messageId: ID, newBody: 'x'.repeat(5_001) }],
    ['message-deleted', { messageIds: null }],
    ['typing', { isTyping: 'yes' }],
    ['presence', { status: 'offline' }],
    ['known-servers', { urls: Array.from({ length: 101 }, () => 'wss://node.example.org') }],
    ['known-servers', { urls: ['http://node.example.org'] }],
    ['contact-response', { accepted: 'yes', displayName: 'bob' }],
  ])('an invalid %s is dropped without a log line', async (type, fields) => {
    const t = setup();
    await expect(t.json({ type, ...fields })).resolves.toBe('ignored');
    expect(t.log.lines).toEqual([]);
    expect(t.metrics).toEqual([]);
    expect(t.received).toEqual([]);
  });

  it('hands handlers the checked envelope only, and goes on after every rejection', async () => {
    const t = setup();
    await t.send('garbage');
    await t.send(new ArrayBuffer(4));
    await t.json({ ...validChat(), extra: '<script>', message: { ...validChat().message, extra: 1 } });
    expect(t.received).toEqual([{ peerId: BOB, envelope: { type: 'chat', message: validChat().message } }]);
  });
});

describe('size limit', () => {
  const LIMIT = 524_288;
  /** A valid `typing` envelope padded to `length` UTF-16 units with `pad`. */
  function padded(length: number, pad: string): string {
    const head = '{"type":"typing","isTyping":true,"pad":"';
    const tail = '"}';
    const room = length - head.length - tail.length;
    return head + pad.repeat(Math.floor(room / pad.length)) + 'x'.repeat(room % pad.length) + tail;
  }

  it('takes exactly 512 KiB of ASCII and refuses one character more', async () => {
    const t = setup();
    expect(padded(LIMIT, 'x')).toHaveLength(LIMIT);
    await expect(t.send(padded(LIMIT, 'x'))).resolves.toBe('handled');
    await expect(t.send(padded(LIMIT + 1, 'x'))).resolves.toBe('rejected');
    expect(t.log.warnings()).toEqual(['rejected oversized message from bbbbbbbb...']);
  });

  it('refuses 512 Ki characters that take more than 512 KiB in UTF-8, and counts surrogate pairs as four bytes', async () => {
    const t = setup();
    await expect(t.send(padded(LIMIT, 'é'))).resolves.toBe('rejected');
    // 2 bytes each: half the characters fill the limit; a hundred more are over it.
    await expect(t.send(padded(LIMIT / 2, 'é'))).resolves.toBe('handled');
    await expect(t.send(padded(LIMIT / 2 + 100, 'é'))).resolves.toBe('rejected');
    // 4 bytes per pair of units: (framing + 2 × room) bytes stays under the limit.
    await expect(t.send(padded(LIMIT / 2 - 100, '😀'))).resolves.toBe('handled');
    expect(t.metrics).toEqual(['webrtc.rejected', 'webrtc.rejected']);
  });

  it('counts UTF-8 bytes as the encoder does', () => {
    const encoder = new TextEncoder();
    const samples = ['a'.repeat(100), 'é'.repeat(100), '€'.repeat(100), '😀'.repeat(100), 'a\ud800b'.repeat(50), '\udc00'.repeat(70)];
    for (const text of samples) {
      const bytes = encoder.encode(text).length;
      expect(utf8LengthExceeds(text, bytes)).toBe(false);
      expect(utf8LengthExceeds(text, bytes - 1)).toBe(true);
    }
  });
});

describe('protocol version', () => {
  it('handles a missing v as 1 and a higher v after a warning', async () => {
    const t = setup();
    await expect(t.json({ type: 'typing', isTyping: true })).resolves.toBe('handled');
    expect(t.log.warnings()).toEqual([]);
    await expect(t.json({ type: 'typing', isTyping: false, v: 2 })).resolves.toBe('handled');
    expect(t.log.warnings()).toEqual(['peer bbbbbbbb uses protocol v2 (we support v1)']);
    expect(t.received).toHaveLength(2);
  });
});

describe('rate limits', () => {
  async function burst(t: ReturnType<typeof setup>, n: number, envelope: Record<string, unknown>, peerId = BOB) {
    const outcomes: DispatchOutcome[] = [];
    for (let i = 0; i < n; i++) outcomes.push(await t.json(envelope, peerId));
    return outcomes;
  }

  it('drops the 21st typing of one peer within a second, silently, not another peer’s', async () => {
    const t = setup();
    const outcomes = await burst(t, 21, { type: 'typing', isTyping: true });
    expect(outcomes.filter((o) => o === 'handled')).toHaveLength(20);
    expect(outcomes[20]).toBe('rate-limited');
    expect(t.metrics).toEqual(['webrtc.rate_limited']);
    expect(t.log.lines).toEqual([]);
    await expect(t.json({ type: 'typing', isTyping: true }, CAROL)).resolves.toBe('handled');
    t.monotonic.advance(1_000);
    await expect(t.json({ type: 'typing', isTyping: true })).resolves.toBe('handled');
  });

  it('drops the eleventh presence within a second', async () => {
    const t = setup();
    const outcomes = await burst(t, 11, { type: 'presence', status: 'online' });
    expect(outcomes.slice(0, 10).every((o) => o === 'handled')).toBe(true);
    expect(outcomes[10]).toBe('rate-limited');
  });

  it('gives the call envelopes one shared budget and never limits voice', async () => {
    const t = setup();
    const calls = ['call-offer', 'call-answer', 'call-end', 'screen-share'];
    const outcomes: DispatchOutcome[] = [];
    for (let i = 0; i < 11; i++) outcomes.push(await t.json({ type: calls[i % 4]! }));
    expect(outcomes.slice(0, 10).every((o) => o === 'handled')).toBe(true);
    expect(outcomes[10]).toBe('rate-limited');
    const voice = await burst(t, 50, { type: 'voice-ice', candidate: 'c', mid: null });
    expect(voice.every((o) => o === 'handled')).toBe(true);
  });

  it('lets a burst of 2 000 chats through, then 100 a second; a dropped chat reaches no handler', async () => {
    const t = setup();
    const outcomes = await burst(t, 2_001, validChat());
    expect(outcomes.filter((o) => o === 'handled')).toHaveLength(2_000);
    expect(outcomes[2_000]).toBe('rate-limited');
    expect(t.limiter.waitMs(BOB, 'chat')).toBe(10);
    expect(t.received).toHaveLength(2_000); // no handler, so no delivery receipt
    expect(t.metrics).toEqual(['webrtc.rate_limited']);
    expect(t.log.lines).toEqual([]);
    await expect(t.json(validChat(), CAROL)).resolves.toBe('handled');

    t.monotonic.advance(10); // one token back
    expect(await burst(t, 2, validChat())).toEqual(['handled', 'rate-limited']);
    t.monotonic.advance(1_000);
    const second = await burst(t, 101, validChat());
    expect(second.filter((o) => o === 'handled')).toHaveLength(100);
    // Refusals take no tokens: a peer that keeps sending over the limit still gets 100 a second.
    t.monotonic.advance(500);
    expect((await burst(t, 60, validChat())).filter((o) => o === 'handled')).toHaveLength(50);
    // A minute idle fills the bucket to 2 000, and no further.
    t.monotonic.advance(60_000);
    expect((await burst(t, 2_001, validChat())).filter((o) => o === 'handled')).toHaveLength(2_000);
  });

  it('answers one sync-request per peer every 10 s; of those too soon the latest waits, the others are dropped', async () => {
    const t = setup();
    const request = (n: number) => ({ type: 'sync-request', conversationWith: BOB, knownIds: [`id${n}`] });
    expect([await t.json(request(1)), await t.json(request(2)), await t.json(request(3))]).toEqual([
      'handled',
      'held',
      'rate-limited',
    ]);
    await expect(t.json({ ...request(1), conversationWith: CAROL }, CAROL)).resolves.toBe('handled');
    expect(t.log.lines).toEqual([
      { level: 'debug', text: 'sync-request from bbbbbbbb... held — one is answered every 10 s' },
      { level: 'debug', text: 'sync-request from bbbbbbbb... dropped — one is answered every 10 s' },
    ]);
    expect(t.metrics).toEqual(['webrtc.rate_limited', 'webrtc.rate_limited']);
    t.monotonic.advance(4_000);
    expect(t.limiter.waitMs(BOB, 'sync-request')).toBe(6_000);
    expect(t.timers.pending).toEqual([10_000]); // set when the first one was held, at the window's start

    t.monotonic.advance(6_000);
    await t.timers.fire();
    const answered = t.received.filter((r) => r.peerId === BOB).map((r) => (r.envelope as { knownIds: string[] }).knownIds);
    expect(answered).toEqual([['id1'], ['id3']]); // the latest of the held ones
    // That answer opened a new window: the next request waits again.
    await expect(t.json(request(4))).resolves.toBe('held');
  });

  it('forgets held envelopes when destroyed', async () => {
    const t = setup();
    const request = { type: 'sync-request', conversationWith: BOB, knownIds: [] };
    await t.json(request);
    await t.json(request);
    t.dispatcher.destroy();
    expect(t.timers.pending).toEqual([]);
    t.monotonic.advance(10_000);
    await t.timers.fire();
    expect(t.received).toHaveLength(1);
  });

  it('counts malformed envelopes too: the rate check comes first', async () => {
    const t = setup();
    await burst(t, 60, { type: 'message-read', messageIds: 'not a list' });
    await expect(t.json({ type: 'message-read', messageIds: [ID] })).resolves.toBe('rate-limited');
  });

  it('keeps running on the monotonic clock when the wall clock steps back', async () => {
    const perf = vi.spyOn(performance, 'now').mockReturnValue(50_000);
    const wall = vi.spyOn(Date, 'now').mockReturnValue(NOW);
    const limiter = new RateLimiter();
    for (let i = 0; i < 10; i++) expect(limiter.allowRate(BOB, 'call')).toBe(true);
    expect(limiter.allowRate(BOB, 'call')).toBe(false);
    wall.mockReturnValue(NOW - 3_600_000); // stepped back an hour
    perf.mockReturnValue(51_000);
    expect(limiter.allowRate(BOB, 'call')).toBe(true);
  });

  it('sweeps windows older than a minute once it holds more than 500', () => {
    const clock = manualClock();
    const limiter = new RateLimiter(clock);
    for (let i = 0; i < 500; i++) limiter.allowRate(`peer${i}`, 'typing');
    expect(limiter.size).toBe(500);
    clock.advance(30_000);
    limiter.allowRate('recent', 'typing');
    expect(limiter.size).toBe(501); // nothing is a minute old yet
    clock.advance(30_001);
    limiter.allowRate('late', 'typing');
    expect(limiter.size).toBe(2);
    expect(limiter.allowRate('unknown-kind-peer', 'message-edit')).toBe(true);
    expect(limiter.size).toBe(2);
  });

  it('sweeps buckets idle for a minute, which are full again, and keeps the others', () => {
    const clock = manualClock();
    const limiter = new RateLimiter(clock);
    for (let i = 0; i < 500; i++) limiter.allowRate(`peer${i}`, 'chat');
    for (let i = 0; i < 2_000; i++) limiter.allowRate('busy', 'chat');
    expect(limiter.allowRate('busy', 'chat')).toBe(false);
    clock.advance(30_000);
    limiter.allowRate('recent', 'chat');
    expect(limiter.size).toBe(502);
    clock.advance(30_001);
    limiter.allowRate('late', 'chat');
    expect(limiter.size).toBe(2);
    // A peer forgotten by the sweep starts again with a full bucket, as it would have had anyway.
    for (let i = 0; i < 2_000; i++) expect(limiter.allowRate('busy', 'chat')).toBe(true);
    expect(limiter.allowRate('busy', 'chat')).toBe(false);
  });
});

describe('duplicate filter', () => {
  const reaction = (action: string, emoji = '👍') => ({ type: 'message-reaction', messageId: ID, emoji, action });
  const edit = (newBody: string) => ({ type: 'message-edit', messageId: ID, newBody });

  it('drops only a repeat of the latest reaction of a peer on a message and emoji', async () => {
    const t = setup();
    const outcomes = [];
    for (const action of ['add', 'add', 'remove', 'add', 'remove', 'remove']) outcomes.push(await t.json(reaction(action)));
    expect(outcomes).toEqual(['handled', 'duplicate', 'handled', 'handled', 'handled', 'duplicate']);
    await expect(t.json(reaction('add', '🎉'))).resolves.toBe('handled');
    await expect(t.json(reaction('remove'), CAROL)).resolves.toBe('handled');
    t.monotonic.advance(300_000);
    await expect(t.json(reaction('remove'))).resolves.toBe('handled');
    expect(t.log.lines).toEqual([]);
  });

  it('drops only a repeat of the latest edit body: A, B, A all apply', async () => {
    const t = setup();
    const outcomes = [];
    for (const body of ['A', 'B', 'A', 'A']) outcomes.push(await t.json(edit(body)));
    expect(outcomes).toEqual(['handled', 'handled', 'handled', 'duplicate']);
    expect(t.received.map((r) => (r.envelope as { newBody: string }).newBody)).toEqual(['A', 'B', 'A']);
  });

  it('filters deletions per id and passes on the fresh ones', async () => {
    const t = setup();
    await t.json({ type: 'message-deleted', messageIds: ['x', 'y'] });
    await t.json({ type: 'message-deleted', messageIds: ['y', 'z'] });
    await expect(t.json({ type: 'message-deleted', messageIds: ['x', 'z'] })).resolves.toBe('duplicate');
    expect(t.received.map((r) => r.envelope)).toEqual([
      { type: 'message-deleted', messageIds: ['x', 'y'] },
      { type: 'message-deleted', messageIds: ['z'] },
    ]);
  });

  it('is not held open by a wall clock stepped back', () => {
    const perf = vi.spyOn(performance, 'now').mockReturnValue(10_000);
    const wall = vi.spyOn(Date, 'now').mockReturnValue(NOW);
    const filter = new DuplicateFilter();
    expect(filter.isDuplicate('delete:b:x')).toBe(false);
    wall.mockReturnValue(NOW - 3_600_000);
    perf.mockReturnValue(310_000);
    expect(filter.isDuplicate('delete:b:x')).toBe(false);
  });

  it('holds at most its cap, dropping the oldest first', () => {
    const clock = manualClock();
    const filter = new DuplicateFilter(clock, 1_000);
    for (let i = 0; i < 1_500; i++) {
      filter.isDuplicate(`k${i}`);
      clock.advance(1);
    }
    expect(filter.size).toBe(1_000);
    expect(filter.isDuplicate('k1499')).toBe(true);
    expect(filter.isDuplicate('k500')).toBe(true);
    expect(filter.size).toBe(1_000);
    expect(filter.isDuplicate('k499')).toBe(false); // was dropped; now the newest
    expect(filter.isDuplicate('k501')).toBe(true);
    expect(filter.isDuplicate('k500')).toBe(false); // the oldest went for k499
  });

  it('sweeps expired entries, keeping fresh ones, when past the cap', () => {
    const clock = manualClock();
    const filter = new DuplicateFilter(clock, 4);
    filter.isDuplicate('old1');
    filter.isDuplicate('old2');
    clock.advance(300_000);
    filter.isDuplicate('new1');
    filter.isDuplicate('new2');
    filter.isDuplicate('new3'); // 5 > 4: the expired two go
    expect(filter.size).toBe(3);
    expect(filter.isDuplicate('new1')).toBe(true);
  });

  it('keeps keys short whatever the peer sends as a message id', () => {
    expect(reactionKey(BOB, 'x'.repeat(400_000), '👍').length).toBeLessThan(120);
    expect(reactionKey(BOB, 'y'.repeat(400_000), '👍')).not.toBe(reactionKey(BOB, 'x'.repeat(400_000), '👍'));
  });
});

describe('own-device gate', () => {
  const proven = (value: boolean) => context({ ownDeviceProven: () => value });

  it('carries only key-exchange and device-proof on our own id until the proof verified', async () => {
    const t = setup();
    const keyExchange = { type: 'key-exchange', x25519PublicKey: 'c'.repeat(64), signature: 's' };
    const proof = { type: 'device-proof', v: 1, signature: 'd'.repeat(128) };
    await expect(t.json(validChat(), ALICE, proven(false))).resolves.toBe('rejected');
    await expect(t.json({ type: 'sync-request', conversationWith: ALICE, knownIds: [] }, ALICE, proven(false))).resolves.toBe(
      'rejected',
    );
    await expect(t.json({ type: 'voice-sdp', sdp: 'x' }, ALICE, proven(false))).resolves.toBe('rejected');
    await expect(t.json(validChat(), ALICE.toUpperCase(), proven(false))).resolves.toBe('rejected');
    expect(t.log.warnings()).toEqual([
      ...Array<string>(3).fill('device proof missing from aaaaaaaa...'),
      'device proof missing from AAAAAAAA...',
    ]);
    await expect(t.json(keyExchange, ALICE, proven(false))).resolves.toBe('handled');
    await expect(t.json(proof, ALICE, proven(false))).resolves.toBe('handled');
    await expect(t.json(validChat(), ALICE, proven(true))).resolves.toBe('handled');
    expect(t.received.map((r) => (r.envelope as { type: string }).type)).toEqual(['key-exchange', 'device-proof', 'chat']);
  });

  it('does not gate other peers, and drops a device proof from them', async () => {
    const t = setup();
    await expect(t.json(validChat(), BOB, proven(false))).resolves.toBe('handled');
    await expect(t.json({ type: 'device-proof', signature: 'd'.repeat(128) }, BOB)).resolves.toBe('ignored');
    expect(t.received).toHaveLength(1);
  });
});

describe('voice envelopes', () => {
  it('go straight to their handler with the link’s peer id, unchecked but for size and type', async () => {
    const t = setup();
    await expect(t.json({ type: 'voice-sdp', v: 1, sdp: { odd: true }, sdpType: 5 })).resolves.toBe('handled');
    expect(t.received).toEqual([{ peerId: BOB, envelope: { type: 'voice-sdp', v: 1, sdp: { odd: true }, sdpType: 5 } }]);
    await expect(t.send('{"type":"voice-ice",')).resolves.toBe('rejected');
    await expect(t.send(`{"type":"voice-ice","c":"${'x'.repeat(524_288)}"}`)).resolves.toBe('rejected');
  });
});

describe('handlers', () => {
  function deferred() {
    let resolve!: () => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it('waits for the awaited types and not for the others', async () => {
    const keyWork = deferred();
    const chatWork = deferred();
    const t = setup({
      handlers: [{ 'key-exchange': () => keyWork.promise, chat: () => chatWork.promise }],
    });
    let keyDone = false;
    const keyDispatch = t
      .json({ type: 'key-exchange', x25519PublicKey: 'c'.repeat(64), signature: 's' })
      .then((outcome) => {
        keyDone = true;
        return outcome;
      });
    await expect(t.json(validChat())).resolves.toBe('handled'); // chat work still pending
    expect(keyDone).toBe(false);
    keyWork.resolve();
    await expect(keyDispatch).resolves.toBe('handled');
    chatWork.resolve();
  });

  it('catches a throwing or rejecting handler and logs it', async () => {
    const later = deferred();
    const t = setup({
      handlers: [
        {
          typing: () => {
            throw new Error('boom');
          },
          'group-invite': async () => {
            throw new Error('store failed');
          },
          chat: () => later.promise,
        },
      ],
    });
    await expect(t.json({ type: 'typing', isTyping: true })).resolves.toBe('failed');
    await expect(t.json({ type: 'group-invite', group: { id: 'g', name: 'n', members: [] } })).resolves.toBe('failed');
    await expect(t.json(validChat())).resolves.toBe('handled');
    later.reject(new Error('notification failed'));
    await later.promise.catch(() => {});
    await Promise.resolve();
    expect(t.log.warnings()).toEqual([
      'invalid message from bbbbbbbb... (boom)',
      'invalid message from bbbbbbbb... (store failed)',
      'invalid message from bbbbbbbb... (notification failed)',
    ]);
    expect(t.metrics).toEqual(['webrtc.rejected', 'webrtc.rejected', 'webrtc.rejected']);
  });

  it('never throws, even when the context does', async () => {
    const t = setup();
    const ctx = context({
      ownDeviceProven: () => {
        throw new Error('session gone');
      },
    });
    await expect(t.json(validChat(), ALICE, ctx)).resolves.toBe('rejected');
    expect(t.log.warnings()).toEqual(['invalid message from aaaaaaaa... (session gone)']);
  });

  it('drops a valid envelope nobody handles with a debug line', async () => {
    const t = setup({ handlers: [{ typing: () => {} }] });
    await expect(t.json({ type: 'presence', status: 'away' })).resolves.toBe('unowned');
    expect(t.log.lines).toEqual([{ level: 'debug', text: 'no handler for presence from bbbbbbbb... — dropped' }]);
    expect(t.metrics).toEqual([]);
    expect(t.dispatcher.handles('typing')).toBe(true);
    expect(t.dispatcher.handles('presence')).toBe(false);
  });

  it('refuses two owners for one type and handlers for unknown types', () => {
    expect(() => new MessageDispatcher({ handlers: [{ typing: () => {} }, { typing: () => {} }] })).toThrow(
      'two handlers for envelope type typing',
    );
    expect(() => new MessageDispatcher({ handlers: [{ toString: () => {} } as HandlerTable] })).toThrow(
      'handler for unknown envelope type toString',
    );
  });
});
