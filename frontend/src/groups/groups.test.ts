// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { GROUP_KEY_HISTORY_SETTING, LEFT_GROUPS_SETTING } from './groupStore';
import { GroupNet, GroupPeer, peer, xKey } from './testing/groupPeer';

const A = peer('a1');
const B = peer('b2');
const C = peer('c3');
const D = peer('d4');
const K1 = '11'.repeat(32);
const K2 = '22'.repeat(32);
const K3 = '33'.repeat(32);

const settle = () => new Promise((r) => setTimeout(r, 0));

function trio() {
  const net = new GroupNet();
  const alice = new GroupPeer(A, 'alice');
  const bob = new GroupPeer(B, 'bob');
  const carol = new GroupPeer(C, 'carol');
  net.add(alice, bob, carol);
  net.link(alice, bob);
  net.link(alice, carol);
  net.link(bob, carol);
  return { net, alice, bob, carol };
}

async function groupOfThree() {
  const t = trio();
  const group = await t.alice.groups.createGroup('friends', [B.toUpperCase(), C, C]);
  await t.net.drain();
  return { ...t, group };
}

/** bob holding group G (creator alice, members a, b, c) with key K1, without any network. */
async function bobHolding(options: { creator?: string | null; key?: string | null } = {}) {
  const bob = new GroupPeer(B, 'bob');
  for (const p of [A, C, D]) bob.peerKeys.set(p, xKey(p));
  const record = { id: 'G1', name: 'friends', members: [A, B, C], ...(options.creator === null ? {} : { creatorPeerId: options.creator ?? A }) };
  bob.store.addGroupIfNew(record);
  if (options.key !== null) await bob.store.setGroupKey('G1', options.key ?? K1);
  return { bob, record };
}

describe('creating a group', () => {
  it('lists us first, lower-cases and de-duplicates members, and sends the key only sealed', async () => {
    const { alice, bob, carol, group } = await groupOfThree();
    expect(group.members).toEqual([A, B, C]);
    expect(group.creatorPeerId).toBe(A);
    const invites = [...alice.sentTo(B, 'group-invite'), ...alice.sentTo(C, 'group-invite')];
    expect(invites).toHaveLength(2);
    for (const invite of invites) {
      expect(invite).not.toHaveProperty('groupKey');
      expect(invite.encryptedGroupKey).toEqual(expect.any(String));
    }
    const key = alice.store.groupKey(group.id);
    expect(key).toMatch(/^[0-9a-f]{64}$/);
    expect(bob.store.groupKey(group.id)).toBe(key);
    expect(carol.store.getGroup(group.id)).toEqual({ id: group.id, name: 'friends', members: [A, B, C], creatorPeerId: A });
    // stored sealed at rest
    expect(alice.tables.groupKeys.get(group.id)).toBe(`a7a7${key}`);
  });

  it('an invited peer whose key is not known gets the invitation only after its verified key exchange', async () => {
    const net = new GroupNet();
    const alice = new GroupPeer(A, 'alice');
    const bob = new GroupPeer(B, 'bob');
    net.add(alice, bob);
    net.link(alice, bob, false);
    bob.peerKeys.set(A, xKey(A));
    const group = await alice.groups.createGroup('g', [B]);
    expect(alice.sentTo(B)).toEqual([]);
    alice.verify(B);
    await settle();
    await net.drain();
    expect(alice.sentTo(B, 'group-invite')).toHaveLength(1);
    expect(bob.store.groupKey(group.id)).toBe(alice.store.groupKey(group.id));
    // a second verification on the same link does not send it again
    alice.verify(B);
    await settle();
    expect(alice.sentTo(B, 'group-invite')).toHaveLength(1);
  });

  it('an offline member gets it when its link opens', async () => {
    const net = new GroupNet();
    const alice = new GroupPeer(A, 'alice');
    const bob = new GroupPeer(B, 'bob');
    net.add(alice, bob);
    const group = await alice.groups.createGroup('g', [B]);
    net.link(alice, bob);
    alice.groups.onLinkOpen(B);
    await settle();
    await net.drain();
    expect(bob.store.groupKey(group.id)).toBe(alice.store.groupKey(group.id));
    expect(alice.logs.crypto.texts('info')).toContain(`re-sent group key for ${group.id.slice(0, 8)}... to b2b2b2b2...`);
  });

  it.each([
    ['no identity', (p: GroupPeer) => (p.identityOn = false), 'no identity'],
    ['no key', (p: GroupPeer) => p.db.fail('generate_group_key'), 'failed to generate group key: generate_group_key failed: disk I/O error'],
  ])('is refused with %s, and nothing is held', async (_label, setUp, message) => {
    const alice = new GroupPeer(A, 'alice');
    setUp(alice);
    await expect(alice.groups.createGroup('g', [B])).rejects.toThrow(message);
    expect(alice.store.allGroups()).toEqual([]);
    expect(alice.tables.groups.size).toBe(0);
  });
});

describe('group messages', () => {
  it('are sealed once, reach every member and open with the group key', async () => {
    const { alice, bob, carol, net, group } = await groupOfThree();
    const seals = alice.tables.groupSeals;
    const message = await alice.groups.sendGroupMessage(group.id, 'hello all');
    await net.drain();
    expect(alice.tables.groupSeals - seals).toBe(1);
    expect(message?.encrypted).toBe(true);
    expect(alice.messages.isSent(message!.id)).toBe(true);
    expect(alice.messages.cachedDecryptedBody(message!)).toBe('hello all');
    for (const member of [bob, carol]) {
      const held = member.messages.getMessage(message!.id)!;
      expect(await member.messages.bodies.open(held)).toBe('hello all');
    }
  });

  it('stay queued when no member is reachable', async () => {
    const net = new GroupNet();
    const alice = new GroupPeer(A, 'alice');
    net.add(alice);
    const group = await alice.groups.createGroup('g', [B]);
    const message = await alice.groups.sendGroupMessage(group.id, 'anyone?');
    expect(alice.messages.isSent(message!.id)).toBe(false);
  });

  it('read receipts go through the paced receipt sender, at most 1 000 ids per envelope', async () => {
    const { alice, bob, group } = await groupOfThree();
    for (let i = 0; i < 2_500; i += 1) {
      const m = alice.messages.newMessage({ senderPeerId: A, senderName: 'alice', recipientPeerId: group.id, body: `m${i}` });
      bob.messages.addMessage({ ...m, id: `${m.id.slice(0, 20)}${String(i).padStart(6, '0')}` });
    }
    bob.groups.sendGroupReadReceipts(group.id);
    await settle();
    const receipts = bob.sentTo(A, 'message-read');
    expect(receipts.length).toBeGreaterThanOrEqual(1);
    expect(receipts.every((r) => (r.messageIds as string[]).length <= 1_000)).toBe(true);
    expect(new Set(receipts.flatMap((r) => r.messageIds as string[])).size).toBe(2_500);
    // already acknowledged ids are not sent again
    bob.groups.sendGroupReadReceipts(group.id);
    await settle();
    expect(bob.sentTo(A, 'message-read')).toHaveLength(receipts.length);
  });
});

describe('removing a member', () => {
  it('rekeys; the removed member gets neither the key nor later messages; earlier messages still open after a reload', async () => {
    const { alice, bob, carol, net, group } = await groupOfThree();
    const before = await alice.groups.sendGroupMessage(group.id, 'before');
    await net.drain();
    const oldKey = alice.store.groupKey(group.id)!;

    expect(await alice.groups.removeGroupMember(group.id, C.toUpperCase())).toBe(true);
    await net.drain();
    const newKey = alice.store.groupKey(group.id)!;
    expect(newKey).not.toBe(oldKey);
    expect(bob.store.groupKey(group.id)).toBe(newKey);
    expect(bob.store.getGroup(group.id)?.members).toEqual([A, B]);
    expect(carol.store.groupKey(group.id)).toBe(oldKey);
    expect(alice.sentTo(C, 'group-invite')).toHaveLength(1);

    const after = await alice.groups.sendGroupMessage(group.id, 'after');
    await net.drain();
    expect(carol.messages.getMessage(after!.id)).toBeUndefined();
    await expect(carol.db.call('decrypt_group_message', { keyHex: oldKey, ciphertextHex: after!.body })).rejects.toBeDefined();

    await bob.store.settled();
    const reloaded = new GroupPeer(B, 'bob', bob.tables);
    await reloaded.store.loadGroups();
    expect(reloaded.store.groupKey(group.id)).toBe(newKey);
    expect(await reloaded.messages.bodies.open(bob.messages.getMessage(before!.id)!)).toBe('before');
    expect(await reloaded.messages.bodies.open(bob.messages.getMessage(after!.id)!)).toBe('after');
    // earlier keys are stored in their at-rest sealed form
    expect(JSON.parse(bob.tables.settings.get(GROUP_KEY_HISTORY_SETTING)!)).toEqual({ [group.id]: [`a7a7${oldKey}`] });
    // and dropped with the group
    await reloaded.groups.leaveGroup(group.id);
    await reloaded.store.settled();
    expect(JSON.parse(bob.tables.settings.get(GROUP_KEY_HISTORY_SETTING)!)).toEqual({});
  });

  it('only by the recorded creator', async () => {
    const { bob, group } = await groupOfThree();
    const key = bob.store.groupKey(group.id);
    expect(await bob.groups.removeGroupMember(group.id, C)).toBe(false);
    expect(bob.store.getGroup(group.id)?.members).toEqual([A, B, C]);
    expect(bob.store.groupKey(group.id)).toBe(key);
    expect(bob.links.sent).toEqual([]);
  });

  it('the creator runs removals one at a time: members end with the last key', async () => {
    const net = new GroupNet();
    const alice = new GroupPeer(A, 'alice');
    const bob = new GroupPeer(B, 'bob');
    net.add(alice, bob);
    net.link(alice, bob);
    const group = await alice.groups.createGroup('g', [B, C, D]);
    await net.drain();
    await Promise.all([alice.groups.removeGroupMember(group.id, C), alice.groups.removeGroupMember(group.id, D)]);
    await net.drain();
    expect(alice.store.getGroup(group.id)?.members).toEqual([A, B]);
    expect(bob.store.getGroup(group.id)?.members).toEqual([A, B]);
    expect(bob.store.groupKey(group.id)).toBe(alice.store.groupKey(group.id));
    const keys = alice.store.groupKeys(group.id);
    expect(new Set(keys).size).toBe(3);
  });
});

describe('receiving invitations', () => {
  type Case = {
    name: string;
    creator?: string | null;
    heldKey?: string | null;
    from: string;
    members?: string[];
    key?: string;
    plainKey?: string;
    expectKey: string | undefined;
    expectMembers?: string[];
    log?: string;
  };
  const cases: Case[] = [
    { name: 'the creator changes the key', from: A, key: K2, expectKey: K2 },
    { name: 'another member cannot change it', from: C, key: K2, expectKey: K1, log: 'rejected group key from c3c3c3c3... — not the group creator' },
    { name: 'another member fills a missing key', heldKey: null, from: C, key: K2, expectKey: K2 },
    { name: 'a non-member cannot give a key', heldKey: null, from: D, key: K2, expectKey: undefined, log: 'rejected group key from d4d4d4d4... — not a member of friends' },
    { name: 'a group with no recorded creator never rekeys', creator: null, from: A, key: K2, expectKey: K1, log: 'rejected group key from a1a1a1a1... — not the group creator' },
    { name: 'a malformed key', heldKey: null, from: A, plainKey: 'xyz', expectKey: undefined, log: 'rejected invalid group key format from a1a1a1a1...' },
    { name: "the creator's list narrows the held one", from: A, members: [A, B], key: K1, expectKey: K1, expectMembers: [A, B] },
    { name: "the creator's list never widens it", from: A, members: [A, B, C, D], key: K1, expectKey: K1, expectMembers: [A, B, C] },
    { name: "another member's list changes nothing", from: C, members: [B, C], key: K1, expectKey: K1, expectMembers: [A, B, C] },
  ];

  it.each(cases)('$name', async ({ creator, heldKey, from, members, key, plainKey, expectKey, expectMembers, log }) => {
    const { bob, record } = await bobHolding({ creator, key: heldKey });
    const group = { ...record, members: members ?? record.members };
    const envelope = plainKey !== undefined ? { type: 'group-invite', group, groupKey: plainKey } : bob.inviteFrom(group, key!);
    expect(await bob.receive(from, envelope)).toBe('handled');
    expect(bob.store.groupKey('G1')).toBe(expectKey);
    expect(bob.store.getGroup('G1')?.members).toEqual(expectMembers ?? [A, B, C]);
    if (log) expect(bob.logs.crypto.texts('warn')).toContain(log);
  });

  it('a new group must list us; ids from the wire are lower-cased', async () => {
    const bob = new GroupPeer(B, 'bob');
    bob.contacts.add(A);
    bob.peerKeys.set(A, xKey(A));
    await bob.receive(A, bob.inviteFrom({ id: 'G2', name: 'x', members: [A, C] }, K1));
    expect(bob.store.isGroup('G2')).toBe(false);
    await bob.receive(A, bob.inviteFrom({ id: 'G3', name: '<b>x</b>', members: [A.toUpperCase(), B.toUpperCase()], creatorPeerId: A.toUpperCase() }, K1));
    expect(bob.store.getGroup('G3')).toEqual({ id: 'G3', name: '<b>x</b>', members: [A, B], creatorPeerId: A });
    expect(bob.store.groupKey('G3')).toBe(K1);
    expect(bob.tables.groups.get('G3')?.creatorPeerId).toBe(A);
  });

  it('are applied in arrival order even when opening the first key is slower', async () => {
    const { bob, record } = await bobHolding();
    const open = bob.db.extra.get('decrypt_from_peer')!;
    bob.db.extra.set('decrypt_from_peer', (args) => {
      const plain = open(args) as string;
      return plain === K2 ? new Promise((r) => setTimeout(() => r(plain), 20)) : plain;
    });
    const first = bob.receive(A, bob.inviteFrom(record, K2));
    const second = bob.receive(A, bob.inviteFrom(record, K3));
    await Promise.all([first, second]);
    expect(bob.store.groupKey('G1')).toBe(K3);
  });

  it("wait a while for the sender's key when the invitation overtook its key exchange", async () => {
    const bob = new GroupPeer(B, 'bob');
    bob.contacts.add(A);
    const outcome = bob.receive(A, bob.inviteFrom({ id: 'G4', name: 'x', members: [A, B], creatorPeerId: A }, K1));
    await settle();
    bob.verify(A);
    await outcome;
    expect(bob.store.groupKey('G4')).toBe(K1);
  });

  it('of a group we left are ignored, also after a reload', async () => {
    const { alice, bob, net, group } = await groupOfThree();
    await bob.groups.leaveGroup(group.id);
    await net.drain();
    expect(alice.store.getGroup(group.id)?.members).toEqual([A, C]);
    expect(bob.store.isGroup(group.id)).toBe(false);
    expect(bob.tables.groups.has(group.id)).toBe(false);
    expect(JSON.parse(bob.tables.settings.get(LEFT_GROUPS_SETTING)!)).toEqual([group.id]);

    const reloaded = new GroupPeer(B, 'bob', bob.tables);
    reloaded.peerKeys.set(A, xKey(A));
    await reloaded.store.loadGroups();
    await reloaded.receive(A, reloaded.inviteFrom({ id: group.id, name: 'friends', members: [A, B, C], creatorPeerId: A }, K1));
    expect(reloaded.store.isGroup(group.id)).toBe(false);
  });
});

describe('invitations to a group we do not hold', () => {
  const invite = (bob: GroupPeer, id: string, group: { name?: string; members?: string[]; creatorPeerId?: string } = {}) =>
    bob.inviteFrom({ id, name: group.name ?? 'x', members: group.members ?? [A, B, C], ...('creatorPeerId' in group ? { creatorPeerId: group.creatorPeerId } : { creatorPeerId: A }) }, K1);

  function bobWithContacts(...contacts: string[]) {
    const bob = new GroupPeer(B, 'bob');
    for (const p of [A, C, D]) bob.peerKeys.set(p, xKey(p));
    for (const p of contacts) bob.contacts.add(p);
    return bob;
  }

  const cases = [
    { name: 'from a creator who is a contact: taken', contacts: [A], from: A, group: {}, taken: true, log: null },
    { name: 'from a creator who is not a contact', contacts: [C], from: A, group: {}, taken: false, log: 'its creator is not a contact' },
    { name: 'from a contact who names another creator', contacts: [A, C], from: C, group: {}, taken: false, log: 'only its creator brings us into a group' },
    { name: 'from a contact that names no creator', contacts: [A], from: A, group: { creatorPeerId: undefined }, taken: false, log: 'only its creator brings us into a group' },
    { name: 'that does not list us', contacts: [A], from: A, group: { members: [A, C] }, taken: false, log: 'it does not list us' },
  ];

  it.each(cases)('$name', async ({ contacts, from, group, taken, log }) => {
    const bob = bobWithContacts(...contacts);
    expect(await bob.receive(from, invite(bob, 'N1', group))).toBe('handled');
    expect(bob.store.isGroup('N1')).toBe(taken);
    expect(bob.tables.groups.has('N1')).toBe(taken);
    expect(bob.store.groupKey('N1')).toBe(taken ? K1 : undefined);
    if (log) expect(bob.logs['cr-sync'].texts('warn')).toContain(`ignored group invite from ${from.slice(0, 8)}... — ${log}`);
  });

  it('a name is cut to 50 characters, never inside a surrogate pair, here and in the database', async () => {
    const bob = bobWithContacts(A);
    await bob.receive(A, invite(bob, 'N1', { name: 'n'.repeat(256_000) }));
    await bob.receive(A, invite(bob, 'N2', { name: `${'m'.repeat(49)}😀tail` }));
    expect(bob.store.getGroup('N1')?.name).toBe('n'.repeat(50));
    expect(bob.tables.groups.get('N1')?.name).toBe('n'.repeat(50));
    expect(bob.store.getGroup('N2')?.name).toBe('m'.repeat(49));
    expect(bob.logs['cr-sync'].texts('info')).toContain(`received group invite: ${'n'.repeat(50)} from a1a1a1a1...`);
  });

  it('at most 200 groups made by others are held; ours do not count; a flood logs one line per peer', async () => {
    const bob = bobWithContacts(A, C);
    const own = await bob.groups.createGroup('ours', [A]);
    for (let i = 0; i < 199; i += 1) await bob.receive(A, invite(bob, `A${String(i).padStart(3, '0')}`));
    await bob.receive(C, invite(bob, 'C000', { creatorPeerId: C }));
    expect(bob.store.allGroups()).toHaveLength(201);
    for (let i = 0; i < 50; i += 1) await bob.receive(A, invite(bob, `Z${i}`));
    await bob.receive(C, invite(bob, 'C001', { creatorPeerId: C }));
    expect(bob.store.allGroups()).toHaveLength(201);
    expect(bob.store.isGroup(own.id)).toBe(true);
    const full = bob.logs['cr-sync'].texts('warn').filter((l) => l.endsWith('— 200 groups by invitation held'));
    expect(full).toEqual([`ignored group invite from a1a1a1a1... — 200 groups by invitation held`, `ignored group invite from c3c3c3c3... — 200 groups by invitation held`]);

    // Leaving one makes room; a new link logs afresh.
    await bob.groups.leaveGroup('A000');
    await bob.receive(A, invite(bob, 'Z0'));
    expect(bob.store.isGroup('Z0')).toBe(true);
    await bob.receive(A, invite(bob, 'Z1'));
    bob.groups.onLinkClose(A);
    await bob.receive(A, invite(bob, 'Z2'));
    expect(bob.logs['cr-sync'].texts('warn').filter((l) => l.startsWith('ignored group invite from a1a1a1a1... — 200'))).toHaveLength(2);
  });

  it('a held group still takes a key from a member who is not a contact', async () => {
    const { bob } = await bobHolding({ key: null });
    await bob.receive(C, bob.inviteFrom({ id: 'G1', name: 'friends', members: [A, B, C], creatorPeerId: A }, K2));
    expect(bob.store.groupKey('G1')).toBe(K2);
  });
});

describe('limits of a group we make', () => {
  it('a name over 50 characters or more than 256 members is refused; 50 and 256 are made', async () => {
    const alice = new GroupPeer(A, 'alice');
    const others = Array.from({ length: 256 }, (_, i) => (i + 1).toString(16).padStart(4, '0').repeat(16));
    await expect(alice.groups.createGroup('n'.repeat(51), [B])).rejects.toThrow('group name too long (51 characters, max 50)');
    await expect(alice.groups.createGroup('big', others.slice(0, 256))).rejects.toThrow('too many group members (257, max 256)');
    expect(alice.store.allGroups()).toHaveLength(0);
    expect((await alice.groups.createGroup('n'.repeat(50), others.slice(0, 255))).members).toHaveLength(256);
  });

  it('groups stored before these limits load capped', async () => {
    const bob = new GroupPeer(B, 'bob');
    const members = Array.from({ length: 300 }, (_, i) => i.toString(16).padStart(4, '0').repeat(16));
    bob.tables.groups.set('L1', { id: 'L1', name: 'x'.repeat(256_000), createdAt: 1, members, creatorPeerId: A });
    await bob.store.loadGroups();
    expect(bob.store.getGroup('L1')?.name).toBe('x'.repeat(50));
    expect(bob.store.getGroup('L1')?.members).toEqual(members.slice(0, 256));
  });
});

describe('removal and leave notices', () => {
  const cases = [
    { name: 'from the creator', creator: A, from: A, removed: C.toUpperCase(), members: [A, B], log: null },
    { name: 'from another member', creator: A, from: C, removed: B, members: [A, B, C], log: 'rejected group-member-removed from c3c3c3c3... — not the group creator' },
    { name: 'with no recorded creator', creator: null, from: A, removed: C, members: [A, B, C], log: 'rejected group-member-removed from a1a1a1a1... — the group has no recorded creator' },
  ];

  it.each(cases)('removal $name', async ({ creator, from, removed, members, log }) => {
    const { bob } = await bobHolding({ creator });
    await bob.receive(from, { type: 'group-member-removed', groupId: 'G1', removedPeerId: removed });
    expect(bob.store.getGroup('G1')?.members).toEqual(members);
    expect(bob.store.groupKey('G1')).toBe(K1);
    if (log) {
      expect(bob.logs.webrtc.texts('warn')).toContain(log);
      expect(bob.counters).toContain('webrtc.rejected');
    }
  });

  it('a leave removes only its sender, also from a group without creator', async () => {
    const { bob } = await bobHolding({ creator: null });
    await bob.receive(C, { type: 'group-leave', groupId: 'G1' });
    expect(bob.store.getGroup('G1')?.members).toEqual([A, B]);
  });
});

describe('failures inside handlers', () => {
  it('are logged and never reach the dispatcher', async () => {
    const bob = new GroupPeer(B, 'bob');
    bob.contacts.add(A);
    bob.peerKeys.set(A, xKey(A));
    for (const command of ['db_create_group', 'decrypt_from_peer', 'encrypt_at_rest', 'db_remove_group_member']) bob.db.fail(command, 5);
    expect(await bob.receive(A, bob.inviteFrom({ id: 'G5', name: 'x', members: [A, B, C], creatorPeerId: A }, K1))).toBe('handled');
    expect(bob.store.isGroup('G5')).toBe(true);
    expect(bob.store.groupKey('G5')).toBeUndefined();
    expect(await bob.receive(A, { type: 'group-member-removed', groupId: 'G5', removedPeerId: C })).toBe('handled');
    expect(await bob.receive(C, { type: 'group-leave', groupId: 'G5' })).toBe('handled');
    await settle();
    expect(bob.store.getGroup('G5')?.members).toEqual([A, B]);
    expect(bob.logs.db.texts('error')).toContain('failed to persist group invite: db_create_group failed: disk I/O error');
  });
});

describe('loading groups', () => {
  it('goes on past a key it cannot open and seals keys stored in plain', async () => {
    const bob = new GroupPeer(B, 'bob');
    for (const id of ['G1', 'G2', 'G3']) bob.tables.groups.set(id, { id, name: id, createdAt: 1, members: [A.toUpperCase(), B], creatorPeerId: '' });
    bob.tables.groupKeys.set('G1', 'ffff');
    bob.tables.groupKeys.set('G2', K2);
    bob.tables.groupKeys.set('G3', `a7a7${K3}`);
    await bob.store.loadGroups();
    expect(bob.store.groupKey('G1')).toBeUndefined();
    expect(bob.store.groupKey('G2')).toBe(K2);
    expect(bob.store.groupKey('G3')).toBe(K3);
    expect(bob.tables.groupKeys.get('G2')).toBe(`a7a7${K2}`);
    expect(bob.store.getGroup('G1')).toEqual({ id: 'G1', name: 'G1', members: [A, B] });
    expect(bob.logs.db.texts('warn')[0]).toMatch(/^failed to load group key for G1\.\.\.:/);
    expect(bob.logs.db.texts('info')).toContain('loaded 2 group keys');
  });
});
