// Links that cannot open, and links whose path is cut for a while: a TURN
// server that refuses the credentials the discovery server issued, and a
// partition of 20 s between the two homes.
import { after, before, describe, it } from 'node:test';
import { arriveInOrder, assert, byId, openConversation, send, shownRows, skipReason, startRig, stopRig, waitFor, waitLinked, waitMarks, waitShown } from './rigHelpers.mjs';

const skip = skipReason();
/** The offering side's waits between a link that ended and its next offer. */
const REOFFER_WAITS_MS = [2_000, 4_000];
const ICE_TIMEOUT_MS = 30_000;

/** Times (ms, as the test saw them) of the client's log lines that match. */
const lineTimes = (client, pattern) => client.lines.filter((l) => pattern.test(l)).map((l) => Number(l.split(' ', 1)[0]));

describe('refused TURN credentials behind symmetric NATs', { skip: skip ?? false }, () => {
  let parts;
  before(async () => {
    parts = await startRig({ nat: 'symmetric', serverSecret: 'not the secret coturn has' });
  });
  after(() => parts && stopRig(parts));

  it('the link fails within the ICE time-out, says why, and is offered again only after 2 s, then 4 s', async () => {
    const { greater, smaller } = byId(parts.alice, parts.bob);
    const arrived = Date.now();
    const closed = /data channel closed with \S+ \((ice-failed|ice-timeout)\)/;
    await greater.waitForLine(closed, ICE_TIMEOUT_MS + 10_000);
    assert.ok(Date.now() - arrived <= ICE_TIMEOUT_MS + 10_000);
    for (const client of [greater, smaller]) {
      // coturn answered the allocation with 401: the log says so.
      assert.ok(client.has(/ICE server turn:\S+ failed for \S+: 401/), client.lines.join('\n'));
      await waitLinked(client, (client === greater ? smaller : greater).peerId, false, 5_000);
    }
    // The first two ends of the link, each followed by an offer no sooner than the rule allows.
    const offersAfterSecondEnd = () => {
      const ends = lineTimes(greater, closed);
      return ends.length >= 2 && lineTimes(greater, /offering a link to/).some((t) => t > ends[1]);
    };
    await waitFor('an offer after the second end', offersAfterSecondEnd, ICE_TIMEOUT_MS + 20_000);
    const ends = lineTimes(greater, closed);
    const offers = lineTimes(greater, /offering a link to/);
    for (const [i, wait] of REOFFER_WAITS_MS.entries()) {
      const next = offers.find((t) => t > ends[i]);
      assert.ok(next !== undefined, `no offer after end ${i + 1}`);
      // Log lines reach the test a little late, never early: 100 ms of slack.
      assert.ok(next - ends[i] >= wait - 100, `offer ${next - ends[i]} ms after end ${i + 1}, expected ${wait}`);
    }
    assert.equal(greater.count(/ICE restart attempt [3-9]\/2/), 0);
    assert.equal(smaller.count(/offering a link to/), 0);
  });
});

describe('a partition between the homes', { skip: skip ?? false }, () => {
  let parts;
  before(async () => {
    parts = await startRig({ nat: 'cone' });
  });
  after(() => parts && stopRig(parts));

  it('both sides count the link down within 5 s of ICE losing it, queue what is typed, and recover by themselves', async () => {
    const { alice, bob, rig } = parts;
    await arriveInOrder(alice, bob);
    await openConversation(alice, bob.peerId);
    await openConversation(bob, alice.peerId);
    await send(alice, 'before the partition');
    await waitShown(bob, ['before the partition']);

    const cut = Date.now();
    rig.partition(true);
    await Promise.all([waitLinked(alice, bob.peerId, false, 20_000), waitLinked(bob, alice.peerId, false, 20_000)]);
    for (const client of [alice, bob]) {
      const lost = lineTimes(client, /ICE restart attempt 1\/2|link to \S+ is down/);
      assert.ok(client.has(/link to \S+ is down — ICE (disconnected|failed) for 5 s/), client.lines.join('\n'));
      assert.ok(lost[0] >= cut, 'nothing was lost before the partition');
    }
    const typed = { alice: [], bob: [] };
    for (let i = 1; i <= 3; i += 1) {
      for (const [client, list] of [
        [alice, typed.alice],
        [bob, typed.bob],
      ]) {
        const text = `partitioned ${client.label} ${i}`;
        list.push(text);
        await send(client, text);
      }
    }
    await waitMarks(alice, 'partitioned alice', 3, 'Queued — peer is offline', 5_000);
    await waitMarks(bob, 'partitioned bob', 3, 'Queued — peer is offline', 5_000);

    const elapsed = Date.now() - cut;
    if (elapsed < 20_000) await new Promise((resolve) => setTimeout(resolve, 20_000 - elapsed));
    rig.partition(false);
    await Promise.all([waitLinked(alice, bob.peerId, true, 90_000), waitLinked(bob, alice.peerId, true, 90_000)]);
    await waitShown(bob, typed.alice, 30_000);
    await waitShown(alice, typed.bob, 30_000);
    // Once each, opened (the rows show the text, not the sealed form) and never shown twice.
    assert.deepEqual((await shownRows(bob, 'before the partition')).length, 1);
    await waitMarks(alice, 'partitioned alice', 3, 'Read by recipient', 30_000);
  });
});
