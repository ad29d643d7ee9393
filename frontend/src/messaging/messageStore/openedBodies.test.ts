import { describe, expect, it, vi } from 'vitest';
import type { BodyKeys } from '../sealedBodies';
import { BOB, CAROL, harness, ME, msg, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

const BOB_KEY = 'b0'.repeat(32);
const keys: BodyKeys = { localPeerId: () => ME, peerKey: (id) => (id === BOB ? BOB_KEY : undefined), groupKeys: () => [] };

/** A store whose fake core opens "sealed:TEXT" with bob's key, holding the answers until released. */
function sealedRig() {
  const rig = harness({ bodyKeys: keys });
  rig.db.extra.set('decrypt_from_peer', (a) => {
    const box = String(a.ciphertextHex);
    if (a.remoteX25519PublicHex !== BOB_KEY || !box.startsWith('sealed:')) throw 'decrypt failed: aead::Error';
    return box.slice('sealed:'.length);
  });
  rig.db.hold('decrypt_batch');
  const sealed = (n: number, text: string, fields = {}) => {
    rig.store.addMessage(msg(seqId(n), { body: `sealed:${text}`, encrypted: true, ...fields }));
    return rig.store.getMessage(seqId(n))!;
  };
  return { ...rig, sealed };
}

describe('sealed bodies through the message store', () => {
  it("opens a conversation's bodies in one call with the other party's key, tells the conversation once, indexes each text once", async () => {
    const { store, db, sealed } = sealedRig();
    const mine = sealed(1, 'to bob', { senderPeerId: ME, recipientPeerId: BOB });
    const theirs = sealed(2, 'from bob');
    const conversation = store.directConversation(ME, BOB);
    const told = vi.fn();
    conversation.subscribe(told);
    const opening = Promise.all([store.bodies.open(mine), store.bodies.open(theirs)]);
    await settle();
    expect(db.callsOf('decrypt_batch')).toEqual([
      {
        requests: [
          { remoteX25519PublicHex: BOB_KEY, remotePeerId: BOB, ciphertextHex: 'sealed:to bob' },
          { remoteX25519PublicHex: BOB_KEY, remotePeerId: BOB, ciphertextHex: 'sealed:from bob' },
        ],
      },
    ]);
    db.release('decrypt_batch');
    await expect(opening).resolves.toEqual(['to bob', 'from bob']);
    expect(told).toHaveBeenCalledTimes(1);
    expect(store.cachedDecryptedBody(theirs)).toBe('from bob');
    await vi.advanceTimersByTimeAsync(0);
    expect([...db.indexed]).toEqual([
      [seqId(1), 'to bob'],
      [seqId(2), 'from bob'],
    ]);
    // Kept: drawing them again opens nothing.
    await store.bodies.open(theirs);
    expect(db.callsOf('decrypt_batch')).toHaveLength(1);
  });

  it('a message edited or deleted while its body is on its way keeps no text and indexes none', async () => {
    const { store, db, sealed } = sealedRig();
    const edited = sealed(1, 'before the edit');
    const deleted = sealed(2, 'soon gone');
    const opening = Promise.all([store.bodies.open(edited), store.bodies.open(deleted)]);
    await settle();
    store.editMessage(seqId(1), 'sealed:after the edit', true);
    store.deleteMessage(seqId(2));
    db.release('decrypt_batch');
    await opening;
    await vi.advanceTimersByTimeAsync(0);
    expect(store.cachedDecryptedBody(edited)).toBeUndefined();
    expect(store.cachedDecryptedBody(store.getMessage(seqId(1))!)).toBeUndefined();
    expect(store.cachedDecryptedBody(deleted)).toBeUndefined();
    expect([...db.indexed]).toEqual([]);
    // The edit is a body of its own, opened anew.
    await expect(store.bodies.open(store.getMessage(seqId(1))!)).resolves.toBe('after the edit');
  });

  it('a deletion forgets the text kept for it; without a key nothing is asked', async () => {
    const { store, db, sealed } = sealedRig();
    db.release('decrypt_batch');
    const m = sealed(1, 'kept');
    await store.bodies.open(m);
    expect(store.cachedDecryptedBody(m)).toBe('kept');
    store.deleteMessage(seqId(1));
    expect(store.cachedDecryptedBody(m)).toBeUndefined();
    expect(store.bodies.open(sealed(2, 'from carol', { senderPeerId: CAROL }))).toBeNull();
    expect(db.callsOf('decrypt_batch')).toHaveLength(1);
  });

  it('a batch of opened texts reaches the search index in tasks of 200, leaving out what was deleted meanwhile', async () => {
    const { store, db, sealed } = sealedRig();
    db.release('decrypt_batch');
    const many = Array.from({ length: 450 }, (_, i) => sealed(i + 1, `text ${i + 1}`));
    await Promise.all(many.map((m) => store.bodies.open(m) ?? Promise.reject(new Error(`no key opens ${m.id}`))));
    const indexed = () => db.callsOf('db_index_message').length;
    store.deleteMessage(seqId(300));
    expect(indexed()).toBe(0);
    await vi.advanceTimersToNextTimerAsync();
    expect(indexed()).toBe(200);
    await vi.advanceTimersToNextTimerAsync();
    expect(indexed()).toBe(399);
    await vi.advanceTimersToNextTimerAsync();
    expect(indexed()).toBe(449);
    expect(db.indexed.has(seqId(300))).toBe(false);
  });
});
