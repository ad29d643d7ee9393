import { afterEach, describe, expect, it, vi } from 'vitest';
import { RateLimiter, type DispatchOutcome } from '../dispatcher';
import { BOB, burst, CAROL, dispatchHarness, ID, manualClock, NOW, validChat } from '../testing/dispatchHarness';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('rate limits', () => {
  it('drops the 21st typing of one peer within a second, silently, not another peer’s', async () => {
    const t = dispatchHarness();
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
    const t = dispatchHarness();
    const outcomes = await burst(t, 11, { type: 'presence', status: 'online' });
    expect(outcomes.slice(0, 10).every((o) => o === 'handled')).toBe(true);
    expect(outcomes[10]).toBe('rate-limited');
  });

  it('gives the call envelopes one shared budget and never limits voice', async () => {
    const t = dispatchHarness();
    const calls = ['call-offer', 'call-answer', 'call-end', 'screen-share'];
    const outcomes: DispatchOutcome[] = [];
    for (let i = 0; i < 14; i++) outcomes.push(await t.json({ type: calls[i % 4]! }));
    expect(outcomes.slice(0, 10).every((o) => o === 'handled')).toBe(true);
    // Over it, the hang-up and the share state wait for the limit (below); an offer or an answer is dropped.
    expect(outcomes.slice(10)).toEqual(['held', 'held', 'rate-limited', 'rate-limited']);
    const voice = await burst(t, 50, { type: 'voice-ice', candidate: 'c', mid: null });
    expect(voice.every((o) => o === 'handled')).toBe(true);
  });

  it('over the call limit, the latest screen-share and call-end of a peer arrive once it lets them', async () => {
    const t = dispatchHarness();
    const share = (sharing: boolean) => ({ type: 'screen-share', sharing });
    const outcomes: DispatchOutcome[] = [];
    for (let i = 0; i < 10; i++) outcomes.push(await t.json(share(i % 2 === 0)));
    outcomes.push(await t.json(share(true)), await t.json(share(false)), await t.json(share(true)), await t.json({ type: 'call-end' }));
    expect(outcomes.slice(10)).toEqual(['held', 'rate-limited', 'rate-limited', 'held']);
    expect(t.log.lines).toEqual([
      { level: 'debug', text: 'screen-share from bbbbbbbb... held — 10 call messages a second pass' },
      { level: 'debug', text: 'screen-share from bbbbbbbb... dropped — a later one waits' },
      { level: 'debug', text: 'screen-share from bbbbbbbb... dropped — a later one waits' },
      { level: 'debug', text: 'call-end from bbbbbbbb... held — 10 call messages a second pass' },
    ]);
    t.monotonic.advance(1_000);
    await t.timers.fire();
    const last = t.received.slice(10).map((r) => r.envelope);
    expect(last).toEqual([{ type: 'screen-share', sharing: true }, { type: 'call-end' }]);
  });

  it('lets a burst of 2 000 chats through, then 100 a second; a dropped chat reaches no handler', async () => {
    const t = dispatchHarness();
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
    const t = dispatchHarness();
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
    const t = dispatchHarness();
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
    const t = dispatchHarness();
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
