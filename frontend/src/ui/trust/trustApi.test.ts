// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { peer, TrustPeer } from '../../trust/testing/trustPeer';
import { createTrustApi } from './trustApi';

const ALICE = peer('a1');
const ALICE_NEW = peer('a9');
const BOB = peer('b2');
const CAROL = peer('c3');

function setUp() {
  const p = new TrustPeer(ALICE, 'alice', 'aa'.repeat(32));
  const calls: Array<Record<string, unknown>> = [];
  p.db.extra.set('rotate_identity', (args) => {
    calls.push(args);
    if (args.currentPassword !== 'right password') throw 'Wrong password';
    return { old_public_key: ALICE, new_public_key: ALICE_NEW, signature: 'ab'.repeat(64) };
  });
  return { p, calls, api: createTrustApi(p.trust, p.db.call) };
}

describe('trust api', () => {
  it('rotates, then sends the signed notice to every linked peer', async () => {
    const { p, calls, api } = setUp();
    p.links.linked.add(BOB).add(CAROL);
    const notice = await api.rotateIdentity('right password', 'alice2', 'new password');
    expect(calls).toEqual([{ currentPassword: 'right password', newUsername: 'alice2', newPassword: 'new password' }]);
    expect(notice.new_public_key).toBe(ALICE_NEW);
    for (const to of [BOB, CAROL]) {
      expect(p.sentTo(to, 'key-rotated')).toEqual([
        { type: 'key-rotated', v: 1, oldPublicKey: ALICE, newPublicKey: ALICE_NEW, signature: 'ab'.repeat(64) },
      ]);
    }
  });

  it('a refused rotation rejects with the command text and tells nobody', async () => {
    const { p, api } = setUp();
    p.links.linked.add(BOB);
    await expect(api.rotateIdentity('wrong', 'alice2', 'new password')).rejects.toBe('Wrong password');
    expect(p.sentTo(BOB, 'key-rotated')).toEqual([]);
  });

  it('reads a pin with its dates, and "acknowledge" pins the disputed key', async () => {
    const { p, api } = setUp();
    p.tables.knownKeys.set(BOB, { peerId: BOB, x25519Public: 'bb'.repeat(32), firstSeen: 10, lastSeen: 20, displayName: 'bob' });
    expect(await api.knownKey(BOB)).toMatchObject({ firstSeen: 10, lastSeen: 20 });
    expect(await api.knownKey(CAROL)).toBeNull();

    await p.keyExchangeFrom(BOB, 'bc'.repeat(32));
    expect(api.keys.getSnapshot().keyWarnings.has(BOB)).toBe(true);
    expect(await api.dismissKeyWarning(BOB)).toBe(true);
    expect(api.keys.getSnapshot().keyWarnings.has(BOB)).toBe(false);
    expect((await api.knownKey(BOB))?.x25519Public).toBe('bc'.repeat(32));
  });
});
