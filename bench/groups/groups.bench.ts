/**
 * Group fan-out and removal rekey in a 50-member group whose 49 other members
 * are linked through in-memory links, with the real group store, group
 * operations, message store and receipt sender.
 *
 * The native commands are in-memory stand-ins (sealing is a hex copy, the
 * store is a map), so these figures are the front end's own share only: the
 * bridge round trips and libsodium's sealing are not in them.
 *
 * - fan-out: `sendGroupMessage` until its last send left (one seal, 49 sends);
 * - removal rekey: `removeGroupMember` until its last invitation left (a new
 *   key, the removal notice to 48 members and 48 invitations, each key sealed
 *   for its member).
 */
import { bench, describe } from 'vitest';
import { wire } from '../../frontend/src/messaging/envelope';
import { MessageStore } from '../../frontend/src/messaging/messageStore';
import { ReceiptSender } from '../../frontend/src/messaging/receiptSender';
import { FakeMessageDb } from '../../frontend/src/messaging/testing/fakeMessageDb';
import { installTrustCommands } from '../../frontend/src/trust/testing/fakeTrustNative';
import { GroupStore } from '../../frontend/src/groups/groupStore';
import { createGroups } from '../../frontend/src/groups/groups';

const quiet = { debug() {}, info() {}, warn() {}, error() {} };
const hex = (n: number): string => n.toString(16).padStart(64, '0');
const ME = 'f'.repeat(64);
const MEMBERS = Array.from({ length: 49 }, (_, i) => hex(i + 1));
const keyOf = (peerId: string): string => `e${peerId.slice(1)}`;

let sends = 0;
const links = {
  send: () => {
    sends += 1;
    return true;
  },
  isLinked: () => true,
};

const db = new FakeMessageDb();
installTrustCommands(db, keyOf(ME));
const store = new GroupStore({ call: db.call, localPeerId: () => ME, log: { db: quiet, crypto: quiet } });
const messages = new MessageStore({
  call: db.call,
  now: () => Date.now(),
  scheduleIdle: (cb) => setTimeout(cb, 0),
  isKnownGroup: (g) => store.isGroup(g),
  count: () => {},
  log: quiet,
});
let ids = 0;
const groups = createGroups({
  store,
  messages,
  links,
  identity: () => ({ public_key: ME, display_name: 'me' }),
  getPeerX25519Key: (p) => keyOf(p),
  receipts: new ReceiptSender({ links }),
  call: db.call,
  newId: () => `G${++ids}`,
  count: () => {},
  log: { crypto: quiet, 'cr-sync': quiet, webrtc: quiet },
});

const fanOutGroup = await groups.createGroup('fan-out', MEMBERS);

const sample = messages.newMessage({ senderPeerId: ME, senderName: 'me', recipientPeerId: fanOutGroup.id, body: 'x'.repeat(120), encrypted: true });

describe('group of 50, 49 linked members', () => {
  // Baseline: what any fan-out pays — the envelope written once and handed to 49 links.
  bench(
    'baseline: wire one chat envelope, 49 sends',
    () => {
      const text = wire({ type: 'chat', message: sample });
      for (const member of MEMBERS) links.send(member, text);
    },
    { time: 1_000, warmupTime: 200 },
  );

  bench(
    'sendGroupMessage to last send',
    async () => {
      await groups.sendGroupMessage(fanOutGroup.id, 'a message of ordinary length for a group conversation');
    },
    { time: 2_000, warmupTime: 300 },
  );

  bench(
    'removeGroupMember: rekey and 48 sealed invitations (group record made first)',
    async () => {
      // A fresh 50-member group each time (held in memory, no invitations): a member can be removed once.
      const group = store.createGroupRecord({ id: `R${++ids}`, name: 'r', members: [ME, ...MEMBERS], creatorPeerId: ME }, hex(ids));
      const before = sends;
      if (!(await groups.removeGroupMember(group.id, MEMBERS[0]!)) || sends - before !== 96) {
        throw new Error('the removal did not run in full');
      }
      await store.deleteGroup(group.id);
    },
    { time: 2_000, warmupTime: 300 },
  );
});
