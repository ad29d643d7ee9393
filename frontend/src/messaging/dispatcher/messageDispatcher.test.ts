import { afterEach, describe, expect, it, vi } from 'vitest';
import { MessageDispatcher, type HandlerTable } from '../dispatcher';
import { ALICE, BOB, context, dispatchHarness, validChat } from '../testing/dispatchHarness';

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
    const t = dispatchHarness();
    await expect(t.send(data)).resolves.toBe('rejected');
    expect(t.log.warnings()).toHaveLength(1);
    expect(t.log.warnings()[0]).toContain(warning);
    expect(t.metrics).toEqual(['webrtc.rejected']);
    expect(t.received).toEqual([]);
  });

  it('hands handlers the checked envelope only, and goes on after every rejection', async () => {
    const t = dispatchHarness();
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
    const t = dispatchHarness();
    expect(padded(LIMIT, 'x')).toHaveLength(LIMIT);
    await expect(t.send(padded(LIMIT, 'x'))).resolves.toBe('handled');
    await expect(t.send(padded(LIMIT + 1, 'x'))).resolves.toBe('rejected');
    expect(t.log.warnings()).toEqual(['rejected oversized message from bbbbbbbb...']);
  });

  it('refuses 512 Ki characters that take more than 512 KiB in UTF-8, and counts surrogate pairs as four bytes', async () => {
    const t = dispatchHarness();
    await expect(t.send(padded(LIMIT, 'é'))).resolves.toBe('rejected');
    // 2 bytes each: half the characters fill the limit; a hundred more are over it.
    await expect(t.send(padded(LIMIT / 2, 'é'))).resolves.toBe('handled');
    await expect(t.send(padded(LIMIT / 2 + 100, 'é'))).resolves.toBe('rejected');
    // 4 bytes per pair of units: (framing + 2 × room) bytes stays under the limit.
    await expect(t.send(padded(LIMIT / 2 - 100, '😀'))).resolves.toBe('handled');
    expect(t.metrics).toEqual(['webrtc.rejected', 'webrtc.rejected']);
  });
});

describe('protocol version', () => {
  it('handles a missing v as 1 and a higher v after a warning', async () => {
    const t = dispatchHarness();
    await expect(t.json({ type: 'typing', isTyping: true })).resolves.toBe('handled');
    expect(t.log.warnings()).toEqual([]);
    await expect(t.json({ type: 'typing', isTyping: false, v: 2 })).resolves.toBe('handled');
    expect(t.log.warnings()).toEqual(['peer bbbbbbbb uses protocol v2 (we support v1)']);
    expect(t.received).toHaveLength(2);
  });
});

describe('own-device gate', () => {
  const proven = (value: boolean) => context({ ownDeviceProven: () => value });

  it('carries only key-exchange and device-proof on our own id until the proof verified', async () => {
    const t = dispatchHarness();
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
    const t = dispatchHarness();
    await expect(t.json(validChat(), BOB, proven(false))).resolves.toBe('handled');
    await expect(t.json({ type: 'device-proof', signature: 'd'.repeat(128) }, BOB)).resolves.toBe('ignored');
    expect(t.received).toHaveLength(1);
  });
});

describe('voice envelopes', () => {
  it('go straight to their handler with the link’s peer id, unchecked but for size and type', async () => {
    const t = dispatchHarness();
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
    const t = dispatchHarness({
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
    const t = dispatchHarness({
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
    const t = dispatchHarness();
    const ctx = context({
      ownDeviceProven: () => {
        throw new Error('session gone');
      },
    });
    await expect(t.json(validChat(), ALICE, ctx)).resolves.toBe('rejected');
    expect(t.log.warnings()).toEqual(['invalid message from aaaaaaaa... (session gone)']);
  });

  it('drops a valid envelope nobody handles with a debug line', async () => {
    const t = dispatchHarness({ handlers: [{ typing: () => {} }] });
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
