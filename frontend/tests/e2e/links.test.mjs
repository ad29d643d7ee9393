// Peer links between real Chromium pages, each over its own bridge, through
// the real discovery server: who offers, the key exchange, presence, bad
// input from a raw peer, rate limits, ICE time-out and restart, killing and
// freezing a browser, our own second device and an impostor of it, and
// switching servers.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, launchOwnBrowser, openClient, peerRow, signalsSent, waitForPeer } from './clients.mjs';
import { startRawPeer } from './rawPeer.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const short = (peerId) => `${peerId.slice(0, 8)}...`;

describe('peer links', () => {
  let browser;
  let server;
  const cleanups = [];
  let counter = 0;

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  async function client(name, { inBrowser = browser, username = `${name}-${++counter}` } = {}) {
    const c = await openClient(inBrowser, server, name, cleanups);
    await createIdentity(c, username);
    return c;
  }

  async function linkedPair(a, b) {
    await waitForPeer(a.page, b.peerId, { linked: true, presence: 'online' });
    await waitForPeer(b.page, a.peerId, { linked: true, presence: 'online' });
  }

  describe('two clients', () => {
    let alice;
    let bob;
    let bobBrowser;

    before(async () => {
      bobBrowser = await launchOwnBrowser();
      cleanups.push(async () => {
        try {
          process.kill(-bobBrowser.pid, 'SIGCONT');
        } catch {}
        await bobBrowser.server.kill();
      });
      alice = await client('alice');
      bob = await client('bob', { inBrowser: bobBrowser.browser });
    });

    it('link: only the higher id offers; key exchange, known servers and presence cross', async () => {
      await linkedPair(alice, bob);
      const [high, low] = alice.peerId > bob.peerId ? [alice, bob] : [bob, alice];
      assert.ok(signalsSent(high, 'offer').some((m) => m.targetPeerId === low.peerId), 'the higher id offered');
      assert.deepEqual(signalsSent(low, 'offer'), [], 'the lower id never offers');
      for (const [me, other] of [[alice, bob], [bob, alice]]) {
        await me.log.waitFor(`data channel open with ${short(other.peerId)}`);
        await me.log.waitFor(`verified X25519 key from ${short(other.peerId)}`);
        await me.log.waitFor(`known servers from ${short(other.peerId)}`);
        await me.log.waitFor(`presence from ${short(other.peerId)}: online`);
        assert.match(await hook(me.page, 'peerKey', other.peerId), /^[0-9a-f]{64}$/);
        assert.equal(await peerRow(me.page, other.peerId).getByTestId('presence').textContent(), 'online');
      }
    });

    it('idle for 5 min 30 s on its presence clock shows "away" on the other page; a mouse move, "online"', async () => {
      await linkedPair(alice, bob);
      await hook(alice.page, 'advancePresenceClock', 330_000);
      await waitForPeer(bob.page, alice.peerId, { presence: 'away', timeout: 15_000 });
      await alice.page.mouse.move(40, 40);
      await alice.page.mouse.move(80, 90);
      await waitForPeer(bob.page, alice.peerId, { presence: 'online', timeout: 15_000 });
    });

    it('a browser frozen for 10 s: the other restarts ICE and the link survives', async () => {
      await linkedPair(alice, bob);
      const closedBefore = alice.log.count(`data channel closed with ${short(bob.peerId)}`);
      process.kill(-bobBrowser.pid, 'SIGSTOP');
      try {
        await alice.log.waitFor(`ICE restart attempt 1/2 for ${short(bob.peerId)}`, 20_000);
        await sleep(Math.max(0, 10_000));
      } finally {
        process.kill(-bobBrowser.pid, 'SIGCONT');
      }
      await waitUntil('ICE to recover', async () => (await hook(alice.page, 'summary')).linked.includes(bob.peerId), 30_000);
      // Data crossing the recovered link proves it carries again; a close of it would have come first.
      const presenceSeen = () => bob.log.count(`presence from ${short(alice.peerId)}: online`);
      const seenBefore = presenceSeen();
      assert.equal(await hook(alice.page, 'rawSend', bob.peerId, '{"type":"presence","v":1,"status":"online"}'), true);
      await waitUntil('a presence over the recovered link', () => presenceSeen() > seenBefore);
      assert.equal(alice.log.count(`data channel closed with ${short(bob.peerId)}`), closedBefore, 'the link never closed');
      await waitForPeer(alice.page, bob.peerId, { linked: true, presence: 'online' });
    });

    it('switchNode closes every link with its steps and is hopping until connected', async () => {
      await linkedPair(alice, bob);
      const summary = await alice.page.evaluate((url) => {
        window.__quorvaneTest.switchNode(url);
        return window.__quorvaneTest.summary();
      }, server.url);
      assert.equal(summary.hopping, true);
      assert.deepEqual(summary.linked, []);
      await alice.log.waitFor(`data channel closed with ${short(bob.peerId)}`);
      await waitUntil('connected again', async () => {
        const now = await hook(alice.page, 'summary');
        return now.connected && !now.hopping;
      });
      await linkedPair(alice, bob);
    });

    it('killing one browser: the other closes the link with its steps and shows "offline"', async () => {
      await linkedPair(alice, bob);
      const closed = `data channel closed with ${short(bob.peerId)}`;
      const closedBefore = alice.log.count(closed);
      process.kill(-bobBrowser.pid, 'SIGKILL');
      // Its discovery socket is carried by this process: close it as the system would.
      bob.relay.drop();
      await waitUntil('the link to close', () => alice.log.count(closed) > closedBefore, 45_000);
      await waitForPeer(alice.page, bob.peerId, { linked: false, presence: 'offline', timeout: 45_000 });
    });
  });

  describe('a raw peer', () => {
    let alice;
    before(async () => {
      alice = await client('carol');
    });

    async function rawLinkedTo(target, options = {}) {
      const raw = await startRawPeer(browser, { serverUrl: server.url, displayName: 'raw', ...options });
      cleanups.push(raw.close);
      await waitUntil('the raw link', () => raw.isOpen(target.peerId), 45_000);
      await waitForPeer(target.page, raw.peerId, { linked: true });
      return raw;
    }

    it('drops typeless, unknown, null, non-JSON, binary and malformed envelopes with warnings; the link stays up', async () => {
      const raw = await rawLinkedTo(alice);
      const from = short(raw.peerId);
      const cases = [
        ['{"v":1,"status":"away"}', `rejected message without type from ${from}`],
        ['{"type":"no-such-type","v":1}', `rejected unknown message type from ${from}`],
        ['{"type":"__proto__","v":1}', `rejected unknown message type from ${from}`],
        ['null', `invalid message from ${from}`],
        ['this is not JSON', `invalid message from ${from}`],
        ['{"type":"key-exchange","v":1,"x25519PublicKey":"zz","signature":"00"}', `rejected invalid key-exchange from ${from}`],
      ];
      for (const [text, warning] of cases) {
        const before = alice.log.count(warning);
        await raw.send(alice.peerId, text);
        await waitUntil(`"${warning}" for ${text}`, () => alice.log.count(warning) > before, 10_000);
      }
      const binaryBefore = alice.log.count(`invalid message from ${from}`);
      await raw.sendBinary(alice.peerId, [1, 2, 3]);
      await waitUntil('the binary message refused', () => alice.log.count(`invalid message from ${from}`) > binaryBefore, 10_000);

      await raw.send(alice.peerId, '{"type":"presence","v":1,"status":"away"}');
      await waitForPeer(alice.page, raw.peerId, { linked: true, presence: 'away', timeout: 10_000 });
    });

    it('drops the eleventh presence within one second', async () => {
      const raw = await rawLinkedTo(alice);
      const limitedBefore = await hook(alice.page, 'counter', 'webrtc.rate_limited');
      await raw.page.evaluate((target) => {
        for (let i = 0; i < 10; i += 1) window.__rawPeer.send(target, '{"type":"presence","v":1,"status":"online"}');
        window.__rawPeer.send(target, '{"type":"presence","v":1,"status":"away"}');
      }, alice.peerId);
      await waitUntil('the eleventh refused', async () => (await hook(alice.page, 'counter', 'webrtc.rate_limited')) === limitedBefore + 1, 10_000);
      assert.equal(await peerRow(alice.page, raw.peerId).getAttribute('data-presence'), 'online');
    });

    it('isBot true shows the bot mark; the string "true" does not', async () => {
      const bot = await rawLinkedTo(alice, { isBot: true });
      await alice.page.locator(`[data-testid="peer"][data-peer-id="${bot.peerId}"] [data-testid="bot-mark"]`).waitFor();
      const pretender = await rawLinkedTo(alice);
      await pretender.send(alice.peerId, '{"type":"presence","v":1,"status":"away","isBot":"true"}');
      await waitForPeer(alice.page, pretender.peerId, { presence: 'away' });
      assert.equal(await peerRow(alice.page, pretender.peerId).getByTestId('bot-mark').count(), 0);
      assert.equal(await peerRow(alice.page, pretender.peerId).getAttribute('data-bot'), 'false');
    });

    it('a link posing as our own device (relay rewritten) is never one: nothing it sends is applied', async () => {
      const dave = await openClient(browser, server, 'dave', cleanups);
      const raw = await startRawPeer(browser, { serverUrl: server.url, displayName: 'impostor', offers: 'never' });
      cleanups.push(raw.close);
      const rewriteIn = (id) => (m) => {
        const swap = (peerId) => (peerId === raw.peerId ? id : peerId);
        if (m.type === 'peer-list') return { ...m, peers: m.peers.map((p) => ({ ...p, peerId: swap(p.peerId) })) };
        if (m.type === 'peer-joined') return { ...m, peer: { ...m.peer, peerId: swap(m.peer.peerId) } };
        if (m.type === 'peer-left') return { ...m, peerId: swap(m.peerId) };
        if (m.type === 'signal') return { ...m, fromPeerId: swap(m.fromPeerId) };
        return m;
      };
      // The page's own id is known from its registration, which precedes every listing.
      let ownId = null;
      dave.relay.incoming = (m) => (ownId ? rewriteIn(ownId)(m) : m);
      dave.relay.outgoing = (m) => {
        if (m.type === 'register') ownId = m.peerId;
        return m.type === 'signal' && m.targetPeerId === ownId ? { ...m, targetPeerId: raw.peerId } : m;
      };
      await createIdentity(dave, `dave-${++counter}`);
      await waitUntil('the impostor link', () => raw.isOpen(dave.peerId), 45_000);
      await dave.log.waitFor(`data channel open with ${short(dave.peerId)}`);

      await raw.send(dave.peerId, '{"type":"presence","v":1,"status":"away"}');
      await raw.send(dave.peerId, '{"type":"known-servers","v":1,"urls":["wss://impostor.example"]}');
      await raw.send(dave.peerId, `{"type":"device-proof","v":1,"signature":"${'ab'.repeat(64)}"}`);
      await dave.log.waitFor(`device proof missing from ${short(dave.peerId)}`);
      await dave.log.waitFor(`device proof failed for ${short(dave.peerId)}`);
      // The link delivers in order: the two envelopes before the proof were each refused.
      await waitUntil('both envelopes before the proof refused', () => dave.log.count(`device proof missing from ${short(dave.peerId)}`) >= 2);
      assert.ok(!(await hook(dave.page, 'knownServers')).includes('wss://impostor.example'));
      assert.equal(await peerRow(dave.page, dave.peerId).getAttribute('data-presence'), 'online');
      assert.equal(dave.log.count('device proof verified for'), 0);
    });
  });

  it('two bridges with one identity link and prove each other', async () => {
    const username = `erin-${++counter}`;
    const desk = await client('erin-desk', { username });
    const laptop = await client('erin-laptop', { username });
    assert.equal(desk.peerId, laptop.peerId);
    for (const device of [desk, laptop]) {
      await device.log.waitFor(`device proof verified for ${short(device.peerId)}`, 45_000);
    }
    assert.equal(desk.log.count('device proof missing from') + laptop.log.count('device proof missing from'), 0);
  });

  it('answers dropped: ICE time-out closes the link and nothing offers again until listed again', async () => {
    const frank = await openClient(browser, server, 'frank', cleanups);
    const grace = await openClient(browser, server, 'grace', cleanups);
    const dropAnswers = (m) => (m.type === 'signal' && m.payload?.type === 'answer' ? null : m);
    frank.relay.incoming = dropAnswers;
    grace.relay.incoming = dropAnswers;
    await createIdentity(frank, `frank-${++counter}`);
    await createIdentity(grace, `grace-${++counter}`);
    const [offerer, answerer] = frank.peerId > grace.peerId ? [frank, grace] : [grace, frank];
    // Only offers to the answerer count: the offerer also offers to the earlier checks' peers as they come and go.
    const offersToAnswerer = () => signalsSent(offerer, 'offer').filter((m) => m.targetPeerId === answerer.peerId).length;
    await waitUntil('an offer', () => offersToAnswerer() > 0, 30_000);
    await offerer.log.waitFor(`ICE timeout for ${short(answerer.peerId)} — closing`, 45_000);
    await offerer.log.waitFor(`data channel closed with ${short(answerer.peerId)} (ice-timeout)`, 5_000);
    const offers = offersToAnswerer();
    // The page's socket is ordered: once its answer to a ping passes the relay, any offer its
    // handling of the close made has passed too.
    const pongs = () => offerer.relay.sent.filter((m) => m.type === 'pong').length;
    const pongsBefore = pongs();
    offerer.relay.inject({ type: 'ping' });
    await waitUntil('the answer to a ping after the close', () => pongs() > pongsBefore);
    assert.equal(offersToAnswerer(), offers, 'no re-offer before the peer is listed again');
  });
});
