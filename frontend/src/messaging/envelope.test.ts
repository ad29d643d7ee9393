import { describe, expect, it } from 'vitest';
import {
  checkChatMessage,
  checkEnvelope,
  ENVELOPE_TYPES,
  IGNORED,
  isEnvelopeType,
  isSealedBody,
  MAX_SEALED_HEX,
  ulidTime,
  wire,
  type Envelope,
  type EnvelopeType,
} from './envelope';

const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const ALICE = 'a'.repeat(64);
const BOB = 'b'.repeat(64);

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
/** A ULID dated `time`, random part fixed. */
function ulidAt(time: number): string {
  let head = '';
  for (let i = 0; i < 10; i++) {
    head = CROCKFORD[time % 32] + head;
    time = Math.floor(time / 32);
  }
  return head + '0123456789ABCDEFGH'.slice(0, 16);
}

const ID = ulidAt(NOW);
const SEALED = 'ab'.repeat(40);

function message(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: ID,
    senderPeerId: ALICE,
    senderName: 'alice',
    recipientPeerId: BOB,
    body: 'hello',
    timestamp: NOW,
    ...overrides,
  };
}

/** Parses like the dispatcher does, so `1e400` and `__proto__` keys behave as on the wire. */
function parse(text: string): Record<string, unknown> {
  return JSON.parse(text) as Record<string, unknown>;
}

describe('type table', () => {
  it('knows every type and nothing from Object.prototype', () => {
    expect(ENVELOPE_TYPES).toHaveLength(37);
    for (const type of ENVELOPE_TYPES) expect(isEnvelopeType(type)).toBe(true);
    for (const name of ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf', '', 'offer', 'CHAT']) {
      expect(isEnvelopeType(name)).toBe(false);
    }
    expect(isEnvelopeType(undefined)).toBe(false);
  });
});

describe('wire', () => {
  it('writes v 1, and what it writes passes the check unchanged', () => {
    const envelopes: Envelope[] = [
      { type: 'chat', message: message({ encrypted: true, body: SEALED, replyTo: ID }) as never },
      { type: 'message-reaction', messageId: ID, emoji: '👍', action: 'remove' },
      { type: 'message-edit', messageId: ID, newBody: 'fixed', encrypted: false },
      { type: 'presence', status: 'away' },
      { type: 'known-servers', urls: ['wss://node.example.org'] },
      { type: 'key-exchange', x25519PublicKey: 'c'.repeat(64), signature: 'd'.repeat(128), appVersion: '0.4.5' },
      { type: 'device-proof', signature: 'e'.repeat(128) },
      { type: 'group-invite', group: { id: ID, name: 'g', members: [ALICE, BOB], creatorPeerId: ALICE } },
    ];
    for (const envelope of envelopes) {
      const raw = parse(wire(envelope));
      expect(raw.v).toBe(1);
      const { v: _v, ...rest } = raw;
      expect(checkEnvelope(envelope.type, rest, NOW)).toEqual(envelope);
    }
  });
});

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

describe('envelope checks', () => {
  type Case = [EnvelopeType, Record<string, unknown>, 'ok' | 'fail' | 'ignored'];
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `id${i}`);
  const hex = (c: string, n: number) => c.repeat(n);
  const group = (g: Record<string, unknown>) => ({ group: { id: ID, name: 'friends', members: [ALICE], ...g } });

  const cases: Case[] = [
    ['chat', { message: message() }, 'ok'],
    ['chat', { message: message({ body: 'x'.repeat(5_001) }) }, 'fail'],
    ['message-read', { messageIds: ids(1_000) }, 'ok'],
    ['message-read', { messageIds: ids(1_001) }, 'fail'],
    ['message-delivered', { messageIds: [ID, 7] }, 'fail'],
    ['message-deleted', { messageIds: 'id' }, 'fail'],
    ['message-reaction', { messageId: ID, emoji: 'e'.repeat(32) }, 'ok'],
    ['message-reaction', { messageId: ID, emoji: 'e'.repeat(33) }, 'fail'],
    ['message-reaction', { messageId: ID, emoji: '' }, 'fail'],
    ['message-reaction', { messageId: '', emoji: '👍' }, 'fail'],
    ['message-edit', { messageId: ID, newBody: 'x'.repeat(5_000) }, 'ok'],
    ['message-edit', { messageId: ID, newBody: 'x'.repeat(5_001) }, 'fail'],
    ['message-edit', { messageId: ID, newBody: sealedHex(30_056), encrypted: true }, 'ok'],
    ['message-edit', { messageId: ID, newBody: 'plain words', encrypted: true }, 'fail'],
    ['message-edit', { messageId: ID, newBody: 'x', encrypted: 1 }, 'fail'],
    ['typing', { isTyping: false }, 'ok'],
    ['typing', { isTyping: 'true' }, 'fail'],
    ['set-disappearing-timer', { duration: 0 }, 'ok'],
    ['set-disappearing-timer', { duration: -1 }, 'fail'],
    ['sync-request', { conversationWith: ALICE, knownIds: ids(5_000) }, 'ok'],
    ['sync-request', { conversationWith: ALICE, knownIds: ids(5_001) }, 'fail'],
    ['sync-request', { conversationWith: '', knownIds: [] }, 'fail'],
    ['sync-response', { messages: [] }, 'ok'],
    ['sync-response', { messages: {} }, 'fail'],
    ['cr-sync-request', { siteId: 'site', sinceVersion: 0 }, 'ok'],
    ['cr-sync-request', { siteId: 'site', sinceVersion: 1.5 }, 'fail'],
    ['cr-sync-response', { changes: [] }, 'ok'],
    ['cr-sync-response', { changes: {} }, 'fail'],
    ['cr-sync-push', {}, 'ok'],
    ['key-exchange', { x25519PublicKey: hex('C', 64), signature: 'sig' }, 'ok'],
    ['key-exchange', { x25519PublicKey: hex('c', 63), signature: 'sig' }, 'fail'],
    ['key-exchange', { x25519PublicKey: hex('g', 64), signature: 'sig' }, 'fail'],
    ['key-exchange', { x25519PublicKey: hex('c', 64), signature: '' }, 'fail'],
    ['key-rotated', { oldPublicKey: ALICE, newPublicKey: BOB, signature: 's' }, 'ok'],
    ['key-rotated', { oldPublicKey: ALICE, newPublicKey: 'bob', signature: 's' }, 'fail'],
    ['contact-request', { displayName: 'n'.repeat(50) }, 'ok'],
    ['contact-request', { displayName: '' }, 'fail'],
    ['contact-request', { displayName: 'n'.repeat(51) }, 'fail'],
    ['contact-response', { accepted: true, displayName: '' }, 'ok'],
    ['contact-response', { accepted: true, displayName: 'n'.repeat(51) }, 'fail'],
    ['contact-response', { accepted: 'yes', displayName: 'bob' }, 'ignored'],
    ['group-invite', group({}), 'ok'],
    ['group-invite', group({ name: {} }), 'fail'],
    ['group-invite', group({ name: '' }), 'fail'],
    ['group-invite', group({ id: ['x'] }), 'fail'],
    ['group-invite', group({ members: ids(257) }), 'fail'],
    ['group-invite', group({ creatorPeerId: 5 }), 'fail'],
    ['group-invite', { ...group({}), encryptedGroupKey: {} }, 'fail'],
    ['group-invite', { group: 'g' }, 'fail'],
    ['group-member-removed', { groupId: ID, removedPeerId: BOB }, 'ok'],
    ['group-member-removed', { groupId: ID, removedPeerId: '' }, 'fail'],
    ['group-leave', { groupId: ID }, 'ok'],
    ['group-leave', {}, 'fail'],
    ['file-offer', { fileId: 'f', fileName: 'a.txt', fileSize: 1 }, 'ok'],
    ['file-offer', { fileId: 'f', fileName: 'a.txt', fileSize: 0 }, 'fail'],
    ['file-offer', { fileId: 'f', fileName: 'a.txt', fileSize: 1, fileHash: 3 }, 'fail'],
    ['file-accept', { fileId: 'f' }, 'ok'],
    ['file-accept', { fileId: 1 }, 'fail'],
    ['file-chunk', { fileId: 'f', chunkIndex: 0, totalChunks: 1, data: '' }, 'ok'],
    ['file-chunk', { fileId: 'f', chunkIndex: 0.5, totalChunks: 1, data: '' }, 'fail'],
    ['file-chunk', { fileId: 'f', chunkIndex: 0, totalChunks: 1, data: null }, 'fail'],
    ['dir-offer', { dirId: 'd', dirName: 'n', files: [{ name: 'a', size: 0 }] }, 'ok'],
    ['dir-offer', { dirId: 'd', dirName: 'n', files: [{ name: 'a', size: -1 }] }, 'fail'],
    ['dir-offer', { dirId: 'd', dirName: 'n', files: [{ name: '', size: 1 }] }, 'fail'],
    ['dir-offer', { dirId: 'd', dirName: 'n', files: ['a'] }, 'fail'],
    ['file-request', { dirId: 'd', fileName: 'a' }, 'ok'],
    ['file-request', { dirId: 'd' }, 'fail'],
    ['resume-transfer', resume({}), 'ok'],
    ['resume-transfer', resume({ receivedChunks: -1 }), 'fail'],
    ['resume-transfer', resume({ totalChunks: 0 }), 'fail'],
    ['resume-transfer', resume({ fileHash: undefined }), 'fail'],
    ['resume-accept', { fileId: 'f', startChunk: 3 }, 'ok'],
    ['resume-accept', { fileId: 'f', startChunk: '3' }, 'fail'],
    ['resume-reject', { fileId: 'f' }, 'ok'],
    ['resume-reject', { reason: 'no-state' }, 'fail'],
    ['call-offer', {}, 'ok'],
    ['call-end', {}, 'ok'],
    ['voice-sdp', {}, 'ok'],
    ['presence', { status: 'online' }, 'ok'],
    ['presence', { status: 'offline' }, 'fail'],
    ['known-servers', { urls: ['ws://a.example.org', 'nope'] }, 'ok'],
    ['known-servers', { urls: ['nope'] }, 'fail'],
    ['known-servers', { urls: Array.from({ length: 101 }, () => 'wss://a.example.org') }, 'fail'],
    ['known-servers', { urls: ['wss://a.example.org', 1] }, 'fail'],
    ['device-proof', { signature: hex('0', 128) }, 'ok'],
    ['device-proof', { signature: hex('A', 128) }, 'fail'],
    ['device-proof', { signature: hex('a', 126) }, 'fail'],
  ];

  function resume(overrides: Record<string, unknown>): Record<string, unknown> {
    return { fileId: 'f', fileName: 'a', fileSize: 10, fileHash: '10:abc', receivedChunks: 0, totalChunks: 1, ...overrides };
  }

  function sealedHex(length: number): string {
    return '0'.repeat(length);
  }

  const named = cases.map(([type, raw, expected]) => {
    const label = `${type} ${JSON.stringify(raw).slice(0, 70)} → ${expected}`;
    return [label, type, raw, expected] as const;
  });

  it.each(named)('%s', (_label, type, raw, expected) => {
    const result = checkEnvelope(type, raw, NOW);
    const outcome = result === IGNORED ? 'ignored' : result === null ? 'fail' : 'ok';
    expect(outcome).toBe(expected);
    if (result !== null && result !== IGNORED) expect(result.type).toBe(type);
  });

  it('normalises what handlers read', () => {
    expect(checkEnvelope('message-reaction', { messageId: ID, emoji: '👍', action: 'bogus' }, NOW)).toMatchObject({
      action: 'add',
    });
    expect(checkEnvelope('resume-reject', { fileId: 'f', reason: 'rm -rf' }, NOW)).toEqual({
      type: 'resume-reject',
      fileId: 'f',
      reason: 'unknown',
    });
    expect(checkEnvelope('presence', { status: 'away', isBot: 'true' }, NOW)).toEqual({
      type: 'presence',
      status: 'away',
      isBot: false,
    });
    expect(checkEnvelope('presence', { status: 'away', isBot: true }, NOW)).toMatchObject({ isBot: true });
    expect(checkEnvelope('presence', { status: 'online' }, NOW)).toEqual({ type: 'presence', status: 'online' });
    expect(
      checkEnvelope('key-exchange', { x25519PublicKey: 'C'.repeat(64), signature: 's', appVersion: { v: 1 } }, NOW),
    ).toEqual({ type: 'key-exchange', x25519PublicKey: 'c'.repeat(64), signature: 's' });
    const withVersion = (appVersion: string) =>
      checkEnvelope('key-exchange', { x25519PublicKey: 'c'.repeat(64), signature: 's', appVersion }, NOW);
    expect(withVersion('v'.repeat(50))).toMatchObject({ appVersion: 'v'.repeat(50) });
    expect(withVersion('v'.repeat(51))).not.toHaveProperty('appVersion');
    expect(
      checkEnvelope('known-servers', { urls: ['wss://a.example.org/x', 'http://b.example.org', 'ws://c.example.org'] }, NOW),
    ).toEqual({ type: 'known-servers', urls: ['wss://a.example.org/x', 'ws://c.example.org'] });
    expect(checkEnvelope('message-edit', { messageId: ID, newBody: 'b' }, NOW)).toMatchObject({ encrypted: false });
  });

  it('passes on only the messages of a sync-response that pass the chat check, up to 2 000', () => {
    const good = message();
    const result = checkEnvelope(
      'sync-response',
      { messages: [good, message({ id: 'x' }), 'junk', message({ id: ulidAt(NOW - 1), body: 'y'.repeat(5_001) })] },
      NOW,
    );
    expect(result).toEqual({ type: 'sync-response', messages: [good] });
    expect(checkEnvelope('sync-response', { messages: Array(2_001).fill(good) }, NOW)).toBeNull();
  });

  it('reads no field inherited from a prototype and returns no object it was given', () => {
    const raw = parse('{"__proto__": {"messageIds": ["x"]}, "extra": 1}');
    expect(checkEnvelope('message-read', raw, NOW)).toBeNull();
    const members = [ALICE];
    const invite = checkEnvelope('group-invite', { group: { id: ID, name: 'g', members } }, NOW);
    members.push(BOB);
    expect(invite).toEqual({ type: 'group-invite', group: { id: ID, name: 'g', members: [ALICE] } });
  });
});
