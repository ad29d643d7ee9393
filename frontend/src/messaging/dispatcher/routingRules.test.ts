import { describe, expect, it } from 'vitest';
import type { EnvelopeType } from '../envelope';
import { BOB, dispatchHarness, ID } from '../testing/dispatchHarness';

describe('the checks of each type', () => {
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
    const t = dispatchHarness();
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
    const t = dispatchHarness();
    await expect(t.json({ type, ...fields })).resolves.toBe('ignored');
    expect(t.log.lines).toEqual([]);
    expect(t.metrics).toEqual([]);
    expect(t.received).toEqual([]);
  });
});
