// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { GroupStore } from '../../groups';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import { ContactStore } from '../../trust';
import { installTrustCommands } from '../../trust/testing/fakeTrustNative';
import { contactCandidates, groupInfos } from './groupInfos';

const ME = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);
const [K1, K2, K3] = ['1', '2', '3'].map((d) => d.repeat(64)) as [string, string, string];

function stores() {
  const db = new FakeMessageDb();
  installTrustCommands(db, 'e'.repeat(64));
  return { db, groups: new GroupStore({ call: db.call, localPeerId: () => ME }), contacts: new ContactStore({ call: db.call }) };
}

describe('group list for the screens', () => {
  it('carries the recorded creator and a key version that moves only when the keys change', async () => {
    const { groups } = stores();
    const infos = groupInfos(groups);
    groups.createGroupRecord({ id: 'G1', name: 'team', members: [ME, BOB, CAROL], creatorPeerId: ME }, K1);
    groups.addGroupIfNew({ id: 'G2', name: 'other', members: [BOB, ME] });
    const first = infos.getSnapshot();
    expect(infos.getSnapshot()).toBe(first);
    expect(first).toEqual([
      { id: 'G1', name: 'team', members: [ME, BOB, CAROL], hasKey: true, keyVersion: 1, creatorPeerId: ME },
      { id: 'G2', name: 'other', members: [BOB, ME], hasKey: false, keyVersion: 1 },
    ]);

    groups.removeMember('G1', CAROL);
    expect(infos.getSnapshot().map((g) => [g.members.length, g.keyVersion])).toEqual([
      [2, 1],
      [2, 1],
    ]);

    // A rekey (the earlier key kept for history) and a first key both move the version.
    await groups.setGroupKey('G1', K2);
    await groups.setGroupKey('G2', K3);
    const rekeyed = infos.getSnapshot();
    expect(rekeyed.map((g) => [g.hasKey, g.keyVersion])).toEqual([
      [true, 2],
      [true, 2],
    ]);
    // The same key again changes nothing.
    await groups.setGroupKey('G1', K2);
    expect(infos.getSnapshot()).toBe(rekeyed);
  });

  it('offers accepted contacts only', async () => {
    const { contacts } = stores();
    const candidates = contactCandidates({ contacts });
    await contacts.addContact(BOB, 'bob', 'accepted', 'outgoing');
    await contacts.addContact(CAROL, 'carol', 'pending', 'incoming');
    expect(candidates.getSnapshot()).toEqual([{ peerId: BOB, name: 'bob' }]);
    expect(candidates.getSnapshot()).toBe(candidates.getSnapshot());
  });
});
