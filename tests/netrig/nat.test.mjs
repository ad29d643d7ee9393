// Two clients behind NATs link through the rig: directly through
// port-restricted cone NATs (whichever arrives first), and through coturn's
// relay behind symmetric NATs, with the credentials the discovery server issued.
import { after, before, describe, it } from 'node:test';
import { arriveInOrder, assert, byId, linkPath, messageBothWays, skipReason, startRig, stopRig } from './rigHelpers.mjs';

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
      assert.ok(path.local.candidateType === 'relay' || path.remote.candidateType === 'relay', JSON.stringify(path));
    }
    await messageBothWays(alice, bob, 'relayed');
  });
});
