// Discovery nodes that form one network through NATS, with real pages: people
// on different nodes link and talk, one identity's devices on two nodes link,
// and the people of a node that dies move to another node of their known list
// (the nodes have public names, *.test, that Chromium maps to this machine).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow, waitForPeer } from './clients.mjs';
import { makeContacts, messageRow, openConversation, send, waitLinked } from './conversationHelpers.mjs';
import { DiscoveryServer, freePort, getHealth, waitUntil } from './discoveryServer.mjs';
import { natsBinary, NatsServer } from './natsServer.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;

describe('discovery nodes in a cluster', { skip: natsBinary === null && 'nats-server is not installed' }, () => {
  const cleanups = [];
  const nats = new NatsServer();
  const nodes = {};
  let browser;

  before(async () => {
    await nats.start();
    cleanups.push(() => nats.stop());
    for (const name of ['a', 'b', 'c']) {
      const port = await freePort();
      const node = new DiscoveryServer(port, {
        pingIntervalMs: 2000,
        args: [...nats.nodeArgs(), '--public-url', `ws://node-${name}.test:${port}`],
      });
      await node.start();
      cleanups.push(() => node.stop());
      nodes[name] = node;
    }
    for (const node of Object.values(nodes)) {
      await waitUntil('the cluster of three', async () => (await getHealth(node.port)).nodes === 3);
    }
    browser = await launchLinkBrowser(['--host-resolver-rules=MAP *.test 127.0.0.1']);
  });

  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  /**
   * A page that starts on its node and then uses the node's public name (not
   * the test's relay to it). The bundle's policy lets pages reach ws:// on
   * loopback names and wss:// anywhere; the nodes' ws://*.test names stand in
   * for public wss:// servers, so the page's context skips that policy.
   */
  async function person(name, node) {
    const client = await openClient(browser, node, name, cleanups, { bypassCSP: true });
    await createIdentity(client, name);
    const url = `ws://${new URL(nodeUrl(node)).host}`;
    await waitUntil(`${name} connected`, async () => (await hook(client.page, 'summary')).connected);
    await hook(client.page, 'switchNode', url);
    await waitUntil(`${name} on ${url}`, async () => {
      const { connected, connectedServerUrl } = await hook(client.page, 'summary');
      return connected && connectedServerUrl === url;
    });
    return client;
  }
  const nodeUrl = (node) => node.options.args.at(-1);

  it('people on two nodes link and talk; when one node dies its people move to another and come back', async () => {
    const alice = await person('alice', nodes.a);
    const bob = await person('bob', nodes.b);
    await makeContacts(alice, bob);
    await waitLinked(alice, bob);

    await openConversation(alice, bob.peerId);
    await send(alice, 'hello from node a');
    await openConversation(bob, alice.peerId);
    await messageRow(bob, 'hello from node a').waitFor();

    // Node b dies: node a drops bob within its ping interval, and bob's page
    // reconnects to another node from the list the network map gave it.
    await nodes.b.kill();
    await waitForPeer(alice.page, bob.peerId, { linked: false, presence: 'offline' });
    await waitForPeer(alice.page, bob.peerId, { linked: true, presence: 'online', timeout: 60_000 });
    const { connectedServerUrl } = await hook(bob.page, 'summary');
    assert.ok([nodeUrl(nodes.a), nodeUrl(nodes.c)].includes(connectedServerUrl), connectedServerUrl);
    await send(alice, 'still here');
    await messageRow(bob, 'still here').waitFor();
    assert.equal(await peerRow(bob.page, alice.peerId).getAttribute('data-linked'), 'true');
  });

  it("one identity's devices on two nodes link and prove each other", async () => {
    const desk = await openClient(browser, nodes.a, 'erin-desk', cleanups);
    await createIdentity(desk, 'erin');
    const laptop = await openClient(browser, nodes.c, 'erin-laptop', cleanups);
    await createIdentity(laptop, 'erin');
    assert.notEqual((await hook(desk.page, 'summary')).connectedServerUrl, undefined);
    assert.equal(desk.peerId, laptop.peerId);
    for (const device of [desk, laptop]) {
      await device.log.waitFor(`device proof verified for ${short(device.peerId)}`, 45_000);
    }
  });
});
