// Two clients behind NATs link through the rig: directly through
// port-restricted cone NATs (whichever arrives first), and through coturn's
// relay behind symmetric NATs, with the credentials the discovery server
// issued; the relayed link carries a quick burst over a delayed, lossy path;
// and open links outlive a restart of the discovery server.
import { after, before, describe, it } from 'node:test';
import {
  arriveInOrder,
  assert,
  byId,
  linkPath,
  messageBothWays,
  openConversation,
  send,
  skipReason,
  startRig,
  stopRig,
  waitFor,
  waitAllRead,
  waitReceived,
  waitShown,
} from './rigHelpers.mjs';
import { arrive, hook, leave, waitLinked } from './rigClients.mjs';

const skip = skipReason();

describe('links across NATs', { skip: skip ?? false }, () => {
  let parts;
  before(async () => {
    parts = await startRig({ nat: 'cone' });
  });
  after(() => parts && stopRig(parts));

  for (const order of ['greater id first', 'greater id second']) {
    it(`port-restricted cone NATs, ${order}: a direct link of reflexive candidates carries messages and receipts`, async () => {
      const { greater, smaller } = byId(parts.alice, parts.bob);
      const [first, second] = order === 'greater id first' ? [greater, smaller] : [smaller, greater];
      await arriveInOrder(first, second);
      for (const [client, peer] of [
        [first, second],
        [second, first],
      ]) {
        const path = await linkPath(client, peer);
        if (process.env.QUORVANE_RIG_VERBOSE) console.log(client.label, JSON.stringify(path));
        assert.equal(path.local.candidateType, 'srflx', JSON.stringify(path));
        assert.ok(['srflx', 'prflx'].includes(path.remote.candidateType), JSON.stringify(path));
      }
      await messageBothWays(first, second, order);
    });
  }

  it('symmetric NATs: the link goes through the TURN relay, with the issued credentials', async () => {
    parts.rig.setNat('symmetric');
    const { alice, bob } = parts;
    await arriveInOrder(alice, bob);
    for (const [client, peer] of [
      [alice, bob],
      [bob, alice],
    ]) {
      const path = await linkPath(client, peer);
      if (process.env.QUORVANE_RIG_VERBOSE) console.log(client.label, JSON.stringify(path));
      // coturn allocated for this peer with the REST user name the discovery server issued.
      assert.match(parts.rig.turn.text(), new RegExp(`\\d+:${client.peerId}`));
      assert.ok(path.local.candidateType === 'relay' || path.remote.candidateType === 'relay', JSON.stringify(path));
    }
    await messageBothWays(alice, bob, 'relayed');
  });

  it('symmetric NATs, 40 ms ± 10 ms each way and 2 % loss: 200 quick messages arrive once each, in order, opened and read', async () => {
    const { rig, alice, bob } = parts;
    assert.equal(rig.nat, 'symmetric');
    await rig.setDelay(40, 10);
    rig.setLoss(2);
    try {
      // Home A now reaches the internet over the delayed link, from another address: a new link.
      await arriveInOrder(alice, bob);
      assert.ok(JSON.stringify(await linkPath(alice, bob)).includes('"relay"'));
      await openConversation(alice, bob.peerId);
      await openConversation(bob, alice.peerId);
      const texts = Array.from({ length: 200 }, (_, i) => `burst ${String(i + 1).padStart(3, '0')}`);
      for (const text of texts) await send(alice, text);
      const ids = await waitReceived(bob, alice, texts, 90_000);
      // Read receipts come once bob's open conversation has shown (opened) each one.
      await waitAllRead(alice, ids, 60_000);
    } finally {
      rig.setLoss(0);
      await rig.setDelay(0);
    }
    await arriveInOrder(alice, bob);
  });

  it('the discovery server restarts: the open link keeps carrying messages, the clients reconnect and new links open', async () => {
    const { alice, bob } = parts;
    await openConversation(alice, bob.peerId);
    await openConversation(bob, alice.peerId);
    await waitLinked(alice, bob.peerId);
    const restarted = parts.server.restart();
    await waitFor('both clients to lose the server', async () => {
      const summaries = await Promise.all([hook(alice, 'summary'), hook(bob, 'summary')]);
      return summaries.every((s) => !s.connected);
    }, 15_000);
    await send(alice, 'while the server is away');
    await waitShown(bob, ['while the server is away']);
    parts.server = await restarted;
    await waitFor('both clients back on the server', async () => {
      const summaries = await Promise.all([hook(alice, 'summary'), hook(bob, 'summary')]);
      return summaries.every((s) => s.connected);
    }, 30_000);
    assert.ok(alice.has(/will try .* \(attempt #1\)/), 'alice reconnected with back-off');
    // A new link through the new server: bob comes again.
    await leave(bob);
    await waitLinked(alice, bob.peerId, false, 15_000);
    await arrive(bob);
    await Promise.all([waitLinked(alice, bob.peerId), waitLinked(bob, alice.peerId)]);
    await messageBothWays(alice, bob, 'after the restart');
  });
});
