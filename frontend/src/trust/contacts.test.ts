// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { CONTACT_MIGRATION_SETTING } from './contactStore';
import { drain, linkTrustPeers, peer, TrustPeer } from './testing/trustPeer';

const ALICE = peer('a1');
const BOB = peer('b2');
const X_A = 'aa'.repeat(32);
const X_B = 'bb'.repeat(32);

const settle = () => new Promise((r) => setTimeout(r, 0));

type Held = { status: 'pending' | 'accepted'; direction: 'outgoing' | 'incoming' } | null;

async function withRecord(p: TrustPeer, other: string, held: Held): Promise<void> {
  if (held) await p.trust.contacts.addContact(other, held.direction === 'incoming' ? 'Bob' : '', held.status, held.direction);
}

describe('contact store', () => {
  it('loads rows in lower case with times in ms, and mirrors changes to the store', async () => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    p.tables.contacts.set(BOB.toUpperCase(), { peerId: BOB.toUpperCase(), displayName: 'Bob', addedAt: 1_700_000_000, status: 'pending', direction: 'incoming' });
    const before = p.trust.contacts.getSnapshot();
    await p.trust.contacts.loadContacts();
    const after = p.trust.contacts.getSnapshot();
    expect(after).not.toBe(before);
    expect(after.byPeer.get(BOB)).toEqual({ peerId: BOB, displayName: 'Bob', addedAt: 1_700_000_000_000, status: 'pending', direction: 'incoming' });
    expect(after.pendingIncoming.map((c) => c.peerId)).toEqual([BOB]);
    expect(p.logs.db.texts('info')).toContain('loaded 1 contacts');

    p.db.fail('db_update_contact_status');
    await p.trust.contacts.setContactStatus(BOB, 'accepted');
    // memory keeps the change; the failure is logged
    expect(p.trust.contacts.contactStatus(BOB)).toEqual({ status: 'accepted', direction: 'incoming' });
    expect(p.logs.db.texts('error')[0]).toMatch(/^failed to update contact status:/);
  });

  it('logs a failed load and goes on empty', async () => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    p.db.fail('db_get_contacts');
    await p.trust.contacts.loadContacts();
    expect(p.trust.contacts.acceptedContacts()).toEqual([]);
    expect(p.logs.db.texts('warn')[0]).toMatch(/^failed to load contacts:/);
  });
});

describe('contact migration', () => {
  function seeded(): TrustPeer {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    const carol = peer('c3');
    p.tables.knownKeys.set(BOB, { peerId: BOB, x25519Public: X_B, firstSeen: 1, lastSeen: 1, displayName: 'Bob' });
    p.tables.knownKeys.set(carol, { peerId: carol, x25519Public: X_B, firstSeen: 1, lastSeen: 1, displayName: '' });
    p.tables.knownKeys.set(peer('d4'), { peerId: peer('d4'), x25519Public: X_B, firstSeen: 1, lastSeen: 1, displayName: 'no messages' });
    p.tables.peersWithMessages.add(BOB).add(carol);
    return p;
  }

  it('turns pinned peers with messages into accepted contacts, in memory as well as stored, once', async () => {
    const p = seeded();
    await p.trust.contacts.migrateContacts();
    const carol = peer('c3');
    expect(p.trust.contacts.contactOf(BOB)).toMatchObject({ displayName: 'Bob', status: 'accepted', direction: 'outgoing' });
    expect(p.trust.contacts.contactOf(carol)?.displayName).toBe(carol.slice(0, 8));
    expect(p.trust.contacts.contactOf(peer('d4'))).toBeUndefined();
    expect([...p.tables.contacts.keys()].sort()).toEqual([BOB, carol].sort());
    expect(p.tables.settings.get(CONTACT_MIGRATION_SETTING)).toBe('true');
    expect(p.logs.db.texts('info')).toContain('migrated 2 known peers with message history to contacts');

    p.tables.peersWithMessages.add(peer('d4'));
    await p.trust.contacts.migrateContacts();
    expect(p.trust.contacts.contactOf(peer('d4'))).toBeUndefined();
    expect(p.logs.db.texts('debug')).toContain('contact migration already completed, skipping');
  });

  it('leaves the setting unset after a failure, so it runs again', async () => {
    const p = seeded();
    p.db.fail('db_add_contact');
    await p.trust.contacts.migrateContacts();
    expect(p.tables.settings.has(CONTACT_MIGRATION_SETTING)).toBe(false);
    expect(p.logs.db.texts('warn')[0]).toMatch(/^failed to migrate known peers to contacts:/);
    await p.trust.contacts.migrateContacts();
    expect(p.tables.settings.get(CONTACT_MIGRATION_SETTING)).toBe('true');
    expect(p.trust.contacts.acceptedContacts()).toHaveLength(2);
  });
});

describe('receiving contact-request', () => {
  const cases: Array<{ name: string; held: Held; bot?: boolean; auto?: boolean; after: Held; answered: boolean; notice: string | null }> = [
    { name: 'stranger', held: null, after: { status: 'pending', direction: 'incoming' }, answered: false, notice: 'request' },
    { name: 'accepted contact', held: { status: 'accepted', direction: 'outgoing' }, after: { status: 'accepted', direction: 'outgoing' }, answered: true, notice: null },
    { name: 'both asked', held: { status: 'pending', direction: 'outgoing' }, after: { status: 'accepted', direction: 'outgoing' }, answered: true, notice: null },
    { name: 'repeated request', held: { status: 'pending', direction: 'incoming' }, after: { status: 'pending', direction: 'incoming' }, answered: false, notice: null },
    { name: 'bot, auto-approve on', held: null, bot: true, auto: true, after: { status: 'accepted', direction: 'incoming' }, answered: true, notice: 'accepted' },
    { name: 'bot, auto-approve off', held: null, bot: true, auto: false, after: { status: 'pending', direction: 'incoming' }, answered: false, notice: 'request' },
    { name: 'not a bot, auto-approve on', held: null, auto: true, after: { status: 'pending', direction: 'incoming' }, answered: false, notice: 'request' },
  ];

  it.each(cases)('$name', async ({ held, bot, auto, after, answered, notice }) => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    p.links.linked.add(BOB);
    if (bot) p.bots.add(BOB);
    p.botAutoApprove = auto ?? false;
    await withRecord(p, BOB, held);
    expect(await p.receive(BOB, { type: 'contact-request', displayName: 'Bob' })).toBe('handled');
    await settle();
    expect(p.trust.contacts.contactStatus(BOB) ?? null).toEqual(after);
    expect(p.tables.contacts.get(BOB)?.status ?? null).toBe(after?.status ?? null);
    const responses = p.sentTo(BOB, 'contact-response');
    expect(responses).toEqual(answered ? [{ type: 'contact-response', accepted: true, displayName: 'alice', v: 1 }] : []);
    expect(p.notices.map((n) => n.kind)).toEqual(notice ? [notice] : []);
  });
});

describe('receiving contact-response', () => {
  type Notice = 'accepted' | 'request' | null;
  const cases: Array<{ name: string; held: Held; accepted: boolean; after: Held; notice: Notice }> = [
    { name: 'our request accepted', held: { status: 'pending', direction: 'outgoing' }, accepted: true, after: { status: 'accepted', direction: 'outgoing' }, notice: 'accepted' },
    { name: 'acceptance nobody asked for waits as a request', held: null, accepted: true, after: { status: 'pending', direction: 'incoming' }, notice: 'request' },
    { name: 'acceptance of a request we have not answered', held: { status: 'pending', direction: 'incoming' }, accepted: true, after: { status: 'pending', direction: 'incoming' }, notice: null },
    { name: 'repeated acceptance of an accepted contact', held: { status: 'accepted', direction: 'outgoing' }, accepted: true, after: { status: 'accepted', direction: 'outgoing' }, notice: null },
    { name: 'declined', held: { status: 'pending', direction: 'outgoing' }, accepted: false, after: null, notice: null },
  ];

  it.each(cases)('$name', async ({ held, accepted, after, notice }) => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    await withRecord(p, BOB, held);
    await p.receive(BOB, { type: 'contact-response', accepted, displayName: 'Bob' });
    await settle();
    expect(p.trust.contacts.contactStatus(BOB) ?? null).toEqual(after);
    expect(p.tables.contacts.get(BOB)?.status ?? null).toBe(after?.status ?? null);
    expect(p.notices.map((n) => n.kind)).toEqual(notice ? [notice] : []);
  });
});

describe('sending contact requests', () => {
  it.each([
    ['63 digits', BOB.slice(1), false],
    ['a non-hex digit', `z${BOB.slice(1)}`, false],
    ['upper case', BOB.toUpperCase(), true],
    ['surrounding blanks', ` ${BOB} `, false],
  ])('%s', async (_label, input, accepted) => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    p.links.linked.add(BOB);
    expect(await p.trust.requests.sendContactRequest(input)).toBe(accepted);
    if (accepted) {
      expect(p.trust.contacts.contactStatus(BOB)).toEqual({ status: 'pending', direction: 'outgoing' });
      expect(p.sentTo(BOB, 'contact-request')).toEqual([{ type: 'contact-request', displayName: 'alice', v: 1 }]);
    } else {
      expect(p.trust.contacts.getSnapshot().byPeer.size).toBe(0);
      expect(p.links.sent).toEqual([]);
    }
  });

  it('needs the identity', async () => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    p.identityOn = false;
    expect(await p.trust.requests.sendContactRequest(BOB)).toBe(false);
    expect(p.trust.contacts.contactOf(BOB)).toBeUndefined();
  });

  it('goes out when the link opens, once per session; an acceptance of theirs is repeated on every open', async () => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    await p.trust.requests.sendContactRequest(BOB);
    expect(p.links.sent).toEqual([]);
    p.links.linked.add(BOB);
    p.trust.onLinkOpen(BOB);
    p.trust.onLinkOpen(BOB);
    expect(p.sentTo(BOB, 'contact-request')).toHaveLength(1);

    const carol = peer('c3');
    await p.trust.contacts.addContact(carol, 'Carol', 'accepted', 'incoming');
    p.links.linked.add(carol);
    p.trust.onLinkOpen(carol);
    p.trust.onLinkOpen(carol);
    expect(p.sentTo(carol, 'contact-response')).toHaveLength(2);
  });

  it('answering: accept keeps the direction, decline removes the record', async () => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    p.links.linked.add(BOB);
    await p.receive(BOB, { type: 'contact-request', displayName: 'Bob' });
    await p.trust.requests.respondToContactRequest(BOB, true);
    expect(p.trust.contacts.contactStatus(BOB)).toEqual({ status: 'accepted', direction: 'incoming' });
    await p.trust.requests.respondToContactRequest(BOB, false);
    expect(p.trust.contacts.contactOf(BOB)).toBeUndefined();
    expect(p.sentTo(BOB, 'contact-response').map((e) => e.accepted)).toEqual([true, false]);
  });
});

describe('accepting a peer that wrote first (a message request)', () => {
  const cases: Array<{ name: string; held: Held; linked: boolean; sent: string[] }> = [
    { name: 'no record, linked: our request goes', held: null, linked: true, sent: ['contact-request'] },
    { name: 'their request waits: it is answered', held: { status: 'pending', direction: 'incoming' }, linked: true, sent: ['contact-response'] },
    { name: 'our request waits: it becomes a contact', held: { status: 'pending', direction: 'outgoing' }, linked: true, sent: ['contact-request'] },
    { name: 'already a contact: nothing goes', held: { status: 'accepted', direction: 'outgoing' }, linked: true, sent: [] },
    { name: 'no record, no link: the request waits for the link', held: null, linked: false, sent: [] },
  ];

  it.each(cases)('$name', async ({ held, linked, sent }) => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    if (linked) p.links.linked.add(BOB);
    await withRecord(p, BOB, held);
    await p.trust.requests.acceptPeer(BOB.toUpperCase(), 'Bob');
    await settle();
    expect(p.trust.contacts.contactOf(BOB)).toMatchObject({ status: 'accepted', direction: held?.direction ?? 'outgoing' });
    expect(p.tables.contacts.get(BOB)?.status).toBe('accepted');
    expect(p.sentTo(BOB).map((e) => e.type)).toEqual(sent);
    if (sent[0] === 'contact-response') expect(p.sentTo(BOB)[0]).toMatchObject({ accepted: true, displayName: 'alice' });
  });

  it('a request owed to a peer whose link was closed goes once when it opens; other peers get nothing', async () => {
    const p = new TrustPeer(ALICE, 'alice', X_A);
    await p.trust.requests.acceptPeer(BOB, 'Bob');
    expect(p.trust.contacts.contactOf(BOB)).toMatchObject({ displayName: 'Bob', status: 'accepted' });
    p.links.linked.add(BOB);
    p.trust.onLinkOpen(BOB);
    p.trust.onLinkOpen(BOB);
    expect(p.sentTo(BOB, 'contact-request')).toEqual([{ type: 'contact-request', displayName: 'alice', v: 1 }]);
    await p.trust.requests.acceptPeer(ALICE);
    await p.trust.requests.acceptPeer('not a peer id');
    expect(p.trust.contacts.getSnapshot().byPeer.size).toBe(1);
  });

  it('between two clients: the peer that wrote first is asked, and its answer makes both contacts', async () => {
    const alice = new TrustPeer(ALICE, 'alice', X_A);
    const bob = new TrustPeer(BOB, 'bob', X_B);
    const inFlight = linkTrustPeers(alice, bob);
    await alice.trust.requests.acceptPeer(BOB, 'bob');
    await drain(inFlight);
    expect(bob.trust.contacts.pendingIncomingContacts().map((c) => c.peerId)).toEqual([ALICE]);
    await bob.trust.requests.respondToContactRequest(ALICE, true);
    await drain(inFlight);
    expect(alice.trust.contacts.contactOf(BOB)?.status).toBe('accepted');
    expect(bob.trust.contacts.contactOf(ALICE)?.status).toBe('accepted');
  });
});

describe('two clients', () => {
  it('requests sent by both at once end accepted on both sides', async () => {
    const alice = new TrustPeer(ALICE, 'alice', X_A);
    const bob = new TrustPeer(BOB, 'bob', X_B);
    const inFlight = linkTrustPeers(alice, bob);
    // both record their request before either arrives
    const both = Promise.all([alice.trust.requests.sendContactRequest(BOB), bob.trust.requests.sendContactRequest(ALICE)]);
    await both;
    await drain(inFlight);
    await settle();
    expect(alice.trust.contacts.contactStatus(BOB)?.status).toBe('accepted');
    expect(bob.trust.contacts.contactStatus(ALICE)?.status).toBe('accepted');
    expect(alice.tables.contacts.get(BOB)?.status).toBe('accepted');
    expect(bob.tables.contacts.get(ALICE)?.status).toBe('accepted');
  });

  it('a request accepted by the other side lists each under the other as accepted', async () => {
    const alice = new TrustPeer(ALICE, 'alice', X_A);
    const bob = new TrustPeer(BOB, 'bob', X_B);
    const inFlight = linkTrustPeers(alice, bob);
    await alice.trust.requests.sendContactRequest(BOB.toUpperCase());
    await drain(inFlight);
    expect(bob.trust.contacts.pendingIncomingContacts().map((c) => c.peerId)).toEqual([ALICE]);
    expect(bob.notices).toEqual([{ kind: 'request', name: 'alice', peerId: ALICE }]);
    await bob.trust.requests.respondToContactRequest(ALICE, true);
    await drain(inFlight);
    expect(alice.trust.contacts.contactOf(BOB)).toMatchObject({ status: 'accepted', direction: 'outgoing' });
    expect(bob.trust.contacts.contactOf(ALICE)).toMatchObject({ status: 'accepted', direction: 'incoming', displayName: 'alice' });
    expect(alice.notices).toEqual([{ kind: 'accepted', name: 'bob', peerId: BOB }]);
  });
});
