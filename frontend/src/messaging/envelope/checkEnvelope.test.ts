import { describe, expect, it } from 'vitest';
import { ALICE, BOB, ID, message, NOW, parse, ulidAt } from '../testing/envelopeFixtures';
import { checkEnvelope } from './checkEnvelope';
import { IGNORED } from './checkResult';
import type { EnvelopeType } from './types';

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
    // The large-file announcement is kept only as `true`.
    const withLarge = (largeFiles: unknown) => checkEnvelope('key-exchange', { x25519PublicKey: 'c'.repeat(64), signature: 's', largeFiles }, NOW);
    expect(withLarge(true)).toMatchObject({ largeFiles: true });
    for (const other of ['true', 1, {}, false]) expect(withLarge(other)).not.toHaveProperty('largeFiles');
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
