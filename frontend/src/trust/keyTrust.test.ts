// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { KEY_WARNINGS_SETTING, PENDING_KEY_EXCHANGE } from './keyTrust';
import { fakeSignature } from './testing/fakeTrustNative';
import { peer, TrustPeer } from './testing/trustPeer';

const ALICE = peer('a1');
const BOB = peer('b2');
const BOB_NEW = peer('b3');
const CAROL = peer('c3');
const X_A = 'aa'.repeat(32);
const X_B = 'bb'.repeat(32);
const X_B2 = 'bc'.repeat(32);
const X_B3 = 'bd'.repeat(32);

const settle = () => new Promise((r) => setTimeout(r, 0));

function alice(): TrustPeer {
  return new TrustPeer(ALICE, 'alice', X_A);
}

/** A client of the same database after a page reload: new memory, same tables. */
function reloaded(before: TrustPeer): TrustPeer {
  return new TrustPeer(before.id, before.name, before.x25519, [], before.tables);
}

describe('pinning', () => {
  const cases = [
    { name: 'first use pins silently', pinned: null, sent: X_B, pinAfter: X_B, usable: X_B, warned: false },
    { name: 'the pinned key again', pinned: X_B, sent: X_B, pinAfter: X_B, usable: X_B, warned: false },
    { name: 'a changed key warns and keeps the pin', pinned: X_B, sent: X_B2, pinAfter: X_B, usable: undefined, warned: true },
  ];

  it.each(cases)('$name', async ({ pinned, sent, pinAfter, usable, warned }) => {
    const p = alice();
    if (pinned) p.tables.knownKeys.set(BOB, { peerId: BOB, x25519Public: pinned, firstSeen: 1, lastSeen: 1, displayName: '' });
    await p.keyExchangeFrom(BOB, sent);
    await settle();
    expect(p.tables.knownKeys.get(BOB)?.x25519Public).toBe(pinAfter);
    expect(p.keys.getPeerX25519Key(BOB)).toBe(usable);
    expect(p.trust.keyTrust.keyWarnings.has(BOB)).toBe(warned);
    expect(p.counters.filter((c) => c === 'crypto.key_warnings')).toHaveLength(warned ? 1 : 0);
  });

  it('a key signed for another peer id is refused and pins nothing', async () => {
    const p = alice();
    await p.receive(BOB, { type: 'key-exchange', x25519PublicKey: X_B, signature: fakeSignature(CAROL, X_B) });
    expect(p.tables.knownKeys.has(BOB)).toBe(false);
    expect(p.keys.getPeerX25519Key(BOB)).toBeUndefined();
  });
});

describe('disputed key', () => {
  async function disputed(): Promise<TrustPeer> {
    const p = alice();
    p.tables.knownKeys.set(BOB, { peerId: BOB, x25519Public: X_B, firstSeen: 1, lastSeen: 1, displayName: '' });
    await p.keyExchangeFrom(BOB, X_B2);
    await p.trust.keyTrust.settled();
    return p;
  }

  it('holds sends until "acknowledge", which pins the verified key and releases them', async () => {
    const p = await disputed();
    let released: string | null = null;
    void p.keys.whenUsable(BOB).then((k) => (released = k));
    await settle();
    expect(released).toBeNull();
    expect(p.trust.keyTrust.keyWarnings.get(BOB)).toEqual({ oldKey: X_B, newKey: X_B2 });

    expect(await p.trust.keyTrust.acknowledgeKeyWarning(BOB)).toBe(true);
    await p.trust.keyTrust.settled();
    expect(released).toBe(X_B2);
    expect(p.tables.knownKeys.get(BOB)?.x25519Public).toBe(X_B2);
    expect(p.trust.keyTrust.keyWarnings.size).toBe(0);
    expect(JSON.parse(p.tables.settings.get(KEY_WARNINGS_SETTING)!)).toEqual({});

    // the next exchange with that key is silent
    await p.keyExchangeFrom(BOB, X_B2);
    expect(p.trust.keyTrust.keyWarnings.size).toBe(0);
    expect(p.counters.filter((c) => c === 'crypto.key_warnings')).toHaveLength(1);
  });

  it('survives a reload while the pin it was raised against stands', async () => {
    const p = await disputed();
    const next = reloaded(p);
    await next.trust.startup();
    expect(next.trust.keyTrust.keyWarnings.get(BOB)).toEqual({ oldKey: X_B, newKey: X_B2 });

    // acknowledged before the peer is back: the verified key is pinned and its next exchange is silent
    await next.trust.keyTrust.acknowledgeKeyWarning(BOB);
    expect(next.tables.knownKeys.get(BOB)?.x25519Public).toBe(X_B2);
    await next.keyExchangeFrom(BOB, X_B2);
    expect(next.keys.getPeerX25519Key(BOB)).toBe(X_B2);
    expect(next.trust.keyTrust.keyWarnings.size).toBe(0);
  });

  it('stays out of use after a reload: the old pin is not loaded back, sends wait until "acknowledge"', async () => {
    const p = await disputed();
    const next = reloaded(p);
    await next.trust.startup();
    // start-up loads the pinned keys after the warnings
    next.keys.loadPinned([...next.tables.knownKeys.values()]);
    expect(next.keys.getPeerX25519Key(BOB)).toBeUndefined();
    expect(next.keys.keyState(BOB).state).toBe('disputed');
    let released: string | null = null;
    void next.keys.whenUsable(BOB).then((k) => (released = k));

    // the peer comes back with the disputed key: still one warning, still held
    await next.keyExchangeFrom(BOB, X_B2);
    await settle();
    expect(released).toBeNull();
    expect(next.trust.keyTrust.keyWarnings.get(BOB)).toEqual({ oldKey: X_B, newKey: X_B2 });

    expect(await next.trust.keyTrust.acknowledgeKeyWarning(BOB)).toBe(true);
    await settle();
    expect(released).toBe(X_B2);
    expect(next.tables.knownKeys.get(BOB)?.x25519Public).toBe(X_B2);
    expect(next.trust.keyTrust.keyWarnings.size).toBe(0);
  });

  it('"Clear Known Keys" keeps the warning of a peer whose sends still wait, drops the others', async () => {
    const p = await disputed();
    // A placeholder pin with no rotation notice behind it (stored by an earlier version): its warning shows.
    p.tables.knownKeys.set(peer('c4'), { peerId: peer('c4'), x25519Public: PENDING_KEY_EXCHANGE, firstSeen: 1, lastSeen: 1, displayName: '' });
    await p.keyExchangeFrom(peer('c4'), X_B3);
    await settle();
    expect(p.trust.keyTrust.keyWarnings.size).toBe(2);
    await p.trust.keyTrust.clearKnownKeys();
    expect(p.tables.knownKeys.size).toBe(0);
    expect([...p.trust.keyTrust.keyWarnings.keys()]).toEqual([BOB]);
    expect(await p.trust.keyTrust.acknowledgeKeyWarning(BOB)).toBe(true);
    expect(p.keys.getPeerX25519Key(BOB)).toBe(X_B2);
  });

  it.each([
    ['pins cleared', (p: TrustPeer) => p.tables.knownKeys.clear()],
    ['pin replaced meanwhile', (p: TrustPeer) => (p.tables.knownKeys.get(BOB)!.x25519Public = X_B2)],
    ['stored text damaged', (p: TrustPeer) => p.tables.settings.set(KEY_WARNINGS_SETTING, '{"x":1')],
  ])('is dropped at load when its ground is gone: %s', async (_label, change) => {
    const p = await disputed();
    change(p);
    const next = reloaded(p);
    await next.trust.startup();
    expect(next.trust.keyTrust.keyWarnings.size).toBe(0);
  });

  it('ends when the pinned key comes back', async () => {
    const p = await disputed();
    await p.keyExchangeFrom(BOB, X_B);
    await p.trust.keyTrust.settled();
    expect(p.trust.keyTrust.keyWarnings.size).toBe(0);
    expect(p.keys.getPeerX25519Key(BOB)).toBe(X_B);
  });
});

describe('key rotation', () => {
  function rotated(oldId: string, newId: string, signer = oldId) {
    return { type: 'key-rotated', oldPublicKey: oldId, newPublicKey: newId, signature: fakeSignature(signer, newId) };
  }
  const pin = (p: TrustPeer, peerId: string, key: string) =>
    p.tables.knownKeys.set(peerId, { peerId, x25519Public: key, firstSeen: 1, lastSeen: 1, displayName: '' });
  const NOT_NEW = 'rejected key-rotated from b2b2b2b2... — the new ID is not a new identity';
  /** The new id's first key exchange: its key is in use and pinned, and no warning is shown. */
  async function expectFirstKeyPinnedSilently(p: TrustPeer) {
    await p.keyExchangeFrom(BOB_NEW, X_B3);
    await settle();
    await p.trust.keyTrust.settled();
    expect(p.keys.getPeerX25519Key(BOB_NEW)).toBe(X_B3);
    expect(p.tables.knownKeys.get(BOB_NEW)?.x25519Public).toBe(X_B3);
    expect(p.trust.keyTrust.keyWarnings.size).toBe(0);
  }

  const refusals: Array<{ name: string; from: string; oldId: string; newId: string; signer: string; log: string; setup?: (p: TrustPeer) => Promise<unknown> | void }> = [
    { name: 'sent by another peer than the old id', from: CAROL, oldId: BOB, newId: BOB_NEW, signer: BOB, log: 'rejected key-rotated: sender c3c3c3c3 does not match oldPublicKey b2b2b2b2' },
    { name: 'bad signature', from: BOB, oldId: BOB, newId: BOB_NEW, signer: CAROL, log: 'REJECTED key-rotated from b2b2b2b2... — invalid signature' },
    { name: 'new id is the old one', from: BOB, oldId: BOB, newId: BOB, signer: BOB, log: NOT_NEW },
    { name: 'new id is ours', from: BOB, oldId: BOB, newId: ALICE, signer: BOB, log: NOT_NEW },
    { name: 'new id was ours before a rotation', from: BOB, oldId: BOB, newId: peer('a0'), signer: BOB, log: NOT_NEW,
      setup: (p) => p.trust.aliases.setFormerLocal([{ peerId: peer('a0'), x25519Public: X_A }]) },
    { name: 'new id is a contact already', from: BOB, oldId: BOB, newId: CAROL, signer: BOB, log: NOT_NEW,
      setup: (p) => p.trust.contacts.addContact(CAROL, 'carol') },
    { name: 'new id is pinned with a key of its own', from: BOB, oldId: BOB, newId: BOB_NEW, signer: BOB, log: NOT_NEW,
      setup: (p) => void pin(p, BOB_NEW, X_B3) },
    { name: 'new id is where another rotation went', from: BOB, oldId: BOB, newId: BOB_NEW, signer: BOB, log: NOT_NEW,
      setup: (p) => p.receive(CAROL, rotated(CAROL, BOB_NEW)) },
  ];

  it.each(refusals)('is refused when $name: no notice, no pin', async ({ from, oldId, newId, signer, log, setup }) => {
    const p = alice();
    await setup?.(p);
    const pinBefore = p.tables.knownKeys.get(newId)?.x25519Public;
    const noticesBefore = p.trust.keyTrust.keyRotations.length;
    await p.receive(from, rotated(oldId, newId, signer));
    expect(p.trust.keyTrust.keyRotations).toHaveLength(noticesBefore);
    expect(p.tables.knownKeys.get(newId)?.x25519Public).toBe(pinBefore);
    expect([...p.logs.webrtc.texts('warn'), ...p.logs.crypto.texts('warn')]).toContain(log);
  });

  it('pins only the placeholder for the new id, which never becomes a key for sealing', async () => {
    const p = alice();
    await p.keyExchangeFrom(BOB, X_B);
    await p.receive(BOB, rotated(BOB.toUpperCase(), BOB_NEW.toUpperCase()));
    expect(p.tables.knownKeys.get(BOB_NEW)?.x25519Public).toBe(PENDING_KEY_EXCHANGE);
    expect(p.trust.keyTrust.keyRotations).toEqual([{ oldPeerId: BOB, newPeerId: BOB_NEW, timestamp: 1_000 }]);
    expect(p.counters).toContain('crypto.key_rotations');
    const next = reloaded(p);
    next.keys.loadPinned([...next.tables.knownKeys.values()]);
    expect(next.keys.getPeerX25519Key(BOB_NEW)).toBeUndefined();
    expect(next.keys.getPeerX25519Key(BOB)).toBe(X_B);
  });

  it('takes one rotation per old id, also over a reload', async () => {
    const p = alice();
    await p.receive(BOB, rotated(BOB, BOB_NEW));
    await p.receive(BOB, rotated(BOB, peer('b4')));
    expect(p.tables.knownKeys.has(peer('b4'))).toBe(false);
    expect(p.trust.keyTrust.keyRotations.map((n) => n.newPeerId)).toEqual([BOB_NEW]);
    await p.trust.keyTrust.settled();
    const next = reloaded(p);
    await next.trust.startup();
    await next.receive(BOB, rotated(BOB, peer('b4')));
    expect(next.trust.keyTrust.keyRotations.map((n) => n.newPeerId)).toEqual([BOB_NEW]);
  });

  it('shows one notice for the change: the new id\'s first key is used at once and warns not beside it, also after a reload', async () => {
    const p = alice();
    await p.receive(BOB, rotated(BOB, BOB_NEW));
    await expectFirstKeyPinnedSilently(p);
    expect(p.trust.keyTrust.keyRotations).toHaveLength(1);

    const next = reloaded(p);
    await next.trust.startup();
    expect(next.trust.keyTrust.keyRotations.map((n) => [n.oldPeerId, n.newPeerId])).toEqual([[BOB, BOB_NEW]]);
    expect(next.trust.keyTrust.keyWarnings.size).toBe(0);
    const warningsSeen: number[] = [];
    next.trust.keyTrust.subscribe(() => warningsSeen.push(next.trust.keyTrust.keyWarnings.size));
    await next.trust.keyTrust.dismissKeyRotation(BOB);
    await next.trust.keyTrust.settled();
    expect(next.trust.keyTrust.keyRotations).toEqual([]);
    expect(warningsSeen.length).toBeGreaterThan(0);
    expect(warningsSeen.every((n) => n === 0)).toBe(true); // not for a moment a second banner
    // The waiting warning went with the notice: nothing comes back after another reload.
    const again = reloaded(next);
    await again.trust.startup();
    expect(again.trust.keyTrust.keyWarnings.size).toBe(0);
    expect(again.trust.keyTrust.keyRotations).toEqual([]);
    expect(again.trust.aliases.current(BOB)).toBe(BOB_NEW);
  });

  it.each([
    { name: 'an accepted contact the peer asked for', status: 'accepted', direction: 'incoming' },
    { name: 'a request of ours still waiting', status: 'pending', direction: 'outgoing' },
  ] as const)('acknowledged, moves $name to the new id and makes the old id stand for it', async ({ status, direction }) => {
    const p = alice();
    await p.trust.contacts.addContact(BOB, 'bob', status, direction);
    await p.receive(BOB, rotated(BOB, BOB_NEW));
    await p.trust.keyTrust.dismissKeyRotation(BOB);
    await p.trust.keyTrust.settled();
    expect(p.trust.contacts.contactOf(BOB)).toBeUndefined();
    expect(p.trust.contacts.contactOf(BOB_NEW)).toMatchObject({ displayName: 'bob', status, direction });
    expect(p.tables.contacts.get(BOB_NEW)).toMatchObject({ displayName: 'bob', status, direction });
    expect(p.tables.contacts.has(BOB)).toBe(false);
    expect(p.trust.aliases.current(BOB)).toBe(BOB_NEW);

    // The new identity's first key, after the notice was acknowledged: pinned without a word.
    await expectFirstKeyPinnedSilently(p);
  });

  it("the new id's contact messages wait for the notice of a contact, and find the contact once it is acknowledged", async () => {
    const p = alice();
    await p.trust.contacts.addContact(BOB, 'bob', 'accepted', 'incoming');
    p.links.linked.add(BOB_NEW);
    await p.receive(BOB, rotated(BOB, BOB_NEW));
    await p.receive(BOB_NEW, { type: 'contact-response', accepted: true, displayName: 'bob' });
    await p.receive(BOB_NEW, { type: 'contact-request', displayName: 'bob' });
    expect(p.trust.contacts.contactOf(BOB_NEW)).toBeUndefined();
    expect(p.notices).toEqual([]);

    await p.trust.keyTrust.dismissKeyRotation(BOB);
    await p.receive(BOB_NEW, { type: 'contact-response', accepted: true, displayName: 'bob' });
    expect(p.trust.contacts.contactOf(BOB_NEW)).toMatchObject({ status: 'accepted', direction: 'incoming' });
    expect(p.trust.contacts.pendingIncomingContacts()).toEqual([]);
    expect(p.notices).toEqual([]);

    // A stranger's rotation carries no contact: its new id's request is an ordinary one.
    await p.receive(CAROL, rotated(CAROL, peer('c4')));
    await p.receive(peer('c4'), { type: 'contact-request', displayName: 'carol' });
    expect(p.trust.contacts.contactOf(peer('c4'))).toMatchObject({ status: 'pending', direction: 'incoming' });
  });

  it('broadcasts to every linked peer', () => {
    const p = alice();
    p.links.linked.add(BOB).add(CAROL);
    expect(p.trust.keyTrust.broadcastKeyRotation(ALICE, peer('a2'), 'sig')).toBe(2);
    expect(p.sentTo(CAROL)).toEqual([{ type: 'key-rotated', oldPublicKey: ALICE, newPublicKey: peer('a2'), signature: 'sig', v: 1 }]);
  });
});
