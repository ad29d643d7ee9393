import { describe, expect, it } from 'vitest';
import { ID, message, NOW, parse, SEALED, ulidAt } from '../testing/envelopeFixtures';
import { checkChatMessage, isSealedBody, ulidTime } from './chatMessage';
import { checkEnvelope } from './checkEnvelope';
import { MAX_SEALED_HEX } from './limits';

describe('ULID', () => {
  it('reads the time of a canonical id and nothing else', () => {
    expect(ulidTime('01ARYZ6S41TSV4RRFFQ69G5FAV')).toBe(1469918176385);
    expect(ulidTime(ulidAt(NOW))).toBe(NOW);
    for (const bad of [
      '01arz3ndektsv4rrffq69g5fav', // lower case
      '81ARZ3NDEKTSV4RRFFQ69G5FAV', // past the 48-bit time
      '01ARZ3NDEKTSV4RRFFQ69G5FA', // 25 characters
      '01ARZ3NDEKTSV4RRFFQ69G5FAVX',
      '01ARZ3NDEKTSV4RRFFQ69G5FAI', // I, L, O, U are not Crockford digits
      '01ARZ3NDEKTSV4RRFFQ69G5FAU',
      42,
    ]) {
      expect(ulidTime(bad)).toBeNull();
    }
  });
});

describe('chat-message check', () => {
  const DAY = 86_400_000;
  const sealedOf = (length: number) => 'a'.repeat(length);

  it('accepts a plain and a sealed message and keeps only known fields', () => {
    const raw = parse(JSON.stringify(message({ extra: 'x', edited: true, editedAt: NOW, deliveryStatus: 2 })));
    const checked = checkChatMessage(raw, NOW);
    expect(checked).toEqual(message({ edited: true, editedAt: NOW, deliveryStatus: 2 }));
    expect(checked).not.toBe(raw);
    expect(checkChatMessage(message({ encrypted: true, body: SEALED }), NOW)?.encrypted).toBe(true);
  });

  it('bounds a sealed body by the sealed size of the longest readable text', () => {
    // 5 000 three-byte characters: nonce, 15 000 bytes and tag, written as hex.
    const longest = '€'.repeat(5_000);
    const sealedHexLength = 2 * (12 + new TextEncoder().encode(longest).length + 16);
    expect(sealedHexLength).toBe(MAX_SEALED_HEX);
    expect(isSealedBody(sealedOf(sealedHexLength))).toBe(true);
    expect(isSealedBody(sealedOf(sealedHexLength + 2))).toBe(false);
  });

  it.each([
    ['a 5 000-character body', { body: 'x'.repeat(5_000) }, true],
    ['a 5 001-character body', { body: 'x'.repeat(5_001) }, false],
    ['a long text when not sealed', { body: 'x'.repeat(6_000), encrypted: false }, false],
    ['56 hex digits sealed', { encrypted: true, body: sealedOf(56) }, true],
    ['30 056 hex digits sealed', { encrypted: true, body: sealedOf(30_056) }, true],
    ['54 hex digits sealed', { encrypted: true, body: sealedOf(54) }, false],
    ['30 058 hex digits sealed', { encrypted: true, body: sealedOf(30_058) }, false],
    ['an odd hex length', { encrypted: true, body: sealedOf(57) }, false],
    ['upper-case hex', { encrypted: true, body: 'AB'.repeat(40) }, false],
    ['readable text marked sealed', { encrypted: true, body: 'hello there, this is not hex at all, no, not at all!!!!!' }, false],
    ['encrypted as text', { encrypted: 'true', body: SEALED }, false],
    ['a 50-character name', { senderName: 'n'.repeat(50) }, true],
    ['a 51-character name', { senderName: 'n'.repeat(51) }, false],
    ['a name that is not text', { senderName: { toString: 'x' } }, false],
    ['an empty sender', { senderPeerId: '' }, false],
    ['an object as recipient', { recipientPeerId: {} }, false],
    ['NaN time', { timestamp: NaN }, false],
    ['time as text', { timestamp: String(NOW) }, false],
    ['a fractional time', { timestamp: NOW + 0.5 }, false],
    ['reply-to as a number', { replyTo: 7 }, false],
    ['expiry as text', { expiresAt: '0' }, false],
    ['edited as text', { edited: 'yes' }, false],
    ['an unknown delivery status', { deliveryStatus: 4 }, false],
    ['a null reply-to', { replyTo: null }, false],
    ['an id 24 h ahead', { id: ulidAt(NOW + DAY) }, true],
    ['an id 24 h and 1 ms ahead', { id: ulidAt(NOW + DAY + 1) }, false],
    ['a lower-case id', { id: ID.toLowerCase() }, false],
    ['an id that is no ULID', { id: 'msg-1' }, false],
  ])('%s', (_name, overrides, valid) => {
    expect(checkChatMessage(message(overrides), NOW) !== null).toBe(valid);
  });

  describe('times', () => {
    const LAST_DATE = 8_640_000_000_000_000;
    const OLD = Date.UTC(2021, 0, 1);

    it.each([
      ['a timestamp of 8 640 000 000 000 001', { timestamp: LAST_DATE + 1 }, false],
      ['the largest safe integer as timestamp', { timestamp: Number.MAX_SAFE_INTEGER }, false],
      ['a timestamp 24 h after its id', { timestamp: NOW + DAY }, true],
      ['a timestamp 24 h before its id', { timestamp: NOW - DAY }, true],
      ['a timestamp 24 h and 1 ms after its id', { timestamp: NOW + DAY + 1 }, false],
      ['a timestamp 24 h and 1 ms before its id', { timestamp: NOW - DAY - 1 }, false],
      ['an old id with the current time', { id: ulidAt(OLD), timestamp: NOW }, false],
      ['an old id with its own time', { id: ulidAt(OLD), timestamp: OLD + 5 }, true],
      ['an id 24 h ahead, timestamp 24 h past it', { id: ulidAt(NOW + DAY), timestamp: NOW + 2 * DAY }, true],
      ['a negative timestamp', { id: ulidAt(0), timestamp: -1 }, true],
      ['an edit time of the last date', { edited: true, editedAt: LAST_DATE }, true],
      ['an edit time past the last date', { edited: true, editedAt: LAST_DATE + 1 }, false],
      ['an expiry past the last date', { expiresAt: LAST_DATE + 1 }, false],
      ['an expiry before the first date', { expiresAt: -LAST_DATE - 1 }, false],
      ['an expiry of 0 (never)', { expiresAt: 0 }, true],
    ])('%s', (_name, overrides, valid) => {
      expect(checkChatMessage(message(overrides), NOW) !== null).toBe(valid);
    });

    it('apply to every message of a sync-response', () => {
      const good = message({ id: ulidAt(NOW - 10), timestamp: NOW - 10 });
      const result = checkEnvelope(
        'sync-response',
        { messages: [message({ timestamp: LAST_DATE + 1 }), good, message({ id: ulidAt(OLD) }), message({ editedAt: -LAST_DATE - 1 })] },
        NOW,
      );
      expect(result).toEqual({ type: 'sync-response', messages: [good] });
      expect(checkEnvelope('chat', { message: message({ timestamp: LAST_DATE + 1 }) }, NOW)).toBeNull();
    });
  });

  it('refuses numbers that JSON reads as infinite', () => {
    const text = JSON.stringify(message()).replace(`"timestamp":${NOW}`, '"timestamp":1e400');
    expect(parse(text).timestamp).toBe(Infinity);
    expect(checkChatMessage(parse(text), NOW)).toBeNull();
    const expiry = JSON.stringify(message({ expiresAt: 1 })).replace('"expiresAt":1', '"expiresAt":1e400');
    expect(checkChatMessage(parse(expiry), NOW)).toBeNull();
  });

  it('reads only fields of the message itself', () => {
    const inherited = Object.assign(Object.create(message()) as object, {});
    expect(checkChatMessage(inherited, NOW)).toBeNull();
    expect(checkChatMessage(null, NOW)).toBeNull();
    expect(checkChatMessage([message()], NOW)).toBeNull();
  });
});
