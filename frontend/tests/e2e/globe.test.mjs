// The network map against two real discovery servers with public names
// (ws://node-a.test:PORT and ws://node-b.test:PORT; Chromium resolves *.test
// to loopback and the name never resolves outside): alice's page draws
// WebGL through SwiftShader, bob's page has no WebGL at all. Alice's globe
// draws server A at its position and both peers; bob's name, markup, is
// text; the earth costs no request; the renderer's click hooks open the
// node screen and bob's conversation; 100 servers draw at most 64 × 63 / 2
// server arcs. Alice learns node-b from her contact bob's known-servers and
// node-a from the map, sees both in "Discovery Nodes", and "Connect" on
// node-b's node screen moves her there, preferred across a restart.
// The checks run in order over one set-up.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { DiscoveryServer, getHealth, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, openClient, peerRow } from './clients.mjs';
import { chromiumBinary, repoRoot } from './harness.mjs';

const BASE_ARGS = [
  '--no-sandbox',
  '--disable-background-networking',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
  '--disable-features=LocalNetworkAccessChecks',
  '--host-resolver-rules=MAP *.test 127.0.0.1',
];
const WEBGL_ARGS = [...BASE_ARGS, '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
// This Chromium falls back to software WebGL on its own even with --disable-gpu; the page without WebGL turns it off.
const NO_WEBGL_ARGS = [...BASE_ARGS, '--disable-gpu', '--disable-3d-apis'];
const HOSTILE = '<img src=x onerror=window.__pwned=1>';
const A_GEO = { lat: 52.52, lng: 13.4 };
const B_GEO = { lat: 40.71, lng: -74.01 };

const hasWebGL = (page) =>
  page.evaluate(() => {
    const canvas = document.createElement('canvas');
    return (canvas.getContext('webgl2') ?? canvas.getContext('webgl')) !== null;
  });
const globeStats = (page) => page.evaluate(() => window.__quorvaneGlobe?.stats() ?? null);
const globeHook = (page, name, ...args) => page.evaluate(([n, a]) => window.__quorvaneGlobe[n](...a), [name, args]);
const welcome = (page) => page.getByRole('region', { name: 'Welcome panel' });

/** A fresh position in the position cache and the server to start on, before the session first runs. */
async function seed(client, { geo, preferred, knownServers = [] }) {
  await client.page.goto(client.bridge.url);
  await client.page.evaluate(
    ([g, p, k]) => {
      localStorage.setItem('quorvane:geo', JSON.stringify({ geo: g, ts: Date.now() }));
      localStorage.setItem('quorvane:preferred-server', p);
      if (k.length > 0) localStorage.setItem('quorvane:known-servers', JSON.stringify(k));
    },
    [geo, preferred, knownServers],
  );
}

/** Every request a page makes, by URL, and the errors it logs. */
function watch(client) {
  const requests = [];
  const problems = [];
  client.page.on('request', (request) => requests.push({ url: request.url(), type: request.resourceType() }));
  client.page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  client.page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  return { requests, problems };
}

describe('the network map', () => {
  let glBrowser;
  let plainBrowser;
  let serverA;
  let serverB;
  let nodeA;
  let nodeB;
  let alice;
  let bob;
  let aliceSeen;
  let bobSeen;
  const cleanups = [];

  before(async () => {
    serverA = new DiscoveryServer(null, { publicUrl: (port) => `ws://node-a.test:${port}`, geo: A_GEO });
    serverB = new DiscoveryServer(null, { publicUrl: (port) => `ws://node-b.test:${port}`, geo: B_GEO });
    cleanups.push(() => serverA.stop(), () => serverB.stop());
    await Promise.all([serverA.start(), serverB.start()]);
    nodeA = `ws://node-a.test:${serverA.port}`;
    nodeB = `ws://node-b.test:${serverB.port}`;
    const routes = [
      { url: nodeA, server: serverA },
      { url: nodeB, server: serverB },
    ];
    glBrowser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: WEBGL_ARGS });
    plainBrowser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: NO_WEBGL_ARGS });
    alice = await openClient(glBrowser, serverA, 'globe-alice', cleanups, { routes });
    bob = await openClient(plainBrowser, serverA, 'globe-bob', cleanups, { routes });
    await alice.page.setViewportSize({ width: 1000, height: 660 });
    aliceSeen = watch(alice);
    bobSeen = watch(bob);
    await seed(alice, { geo: { lat: 48.86, lng: 2.35 }, preferred: nodeA });
    await seed(bob, { geo: { lat: 51.51, lng: -0.13 }, preferred: nodeA, knownServers: [nodeB] });
    await createIdentity(alice, 'globe-alice');
    await createIdentity(bob, HOSTILE);
    // From the main screen on (the set-up screen's health check of the bundle's default server fails here).
    aliceSeen.problems.length = 0;
    bobSeen.problems.length = 0;
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await glBrowser?.close();
    await plainBrowser?.close();
  });

  it('without WebGL shows the welcome panel alone: no globe, its code never fetched, no error', async () => {
    assert.equal(await hasWebGL(bob.page), false);
    await welcome(bob.page).getByText('2 peers').waitFor({ timeout: 30_000 });
    assert.equal(await bob.page.getByTestId('globe').count(), 0);
    assert.equal(await bob.page.evaluate(() => performance.getEntriesByName('globe-load').length), 0);
    assert.deepEqual(bobSeen.requests.filter((r) => r.url.includes('GlobeCanvas')), []);
    assert.deepEqual(bobSeen.problems, []);
  });

  it('draws server A at its position and both peers, bob\'s name as text, with no request for an earth image', async () => {
    assert.equal(await hasWebGL(alice.page), true);
    await waitUntil('the globe with one server and two peers', async () => {
      const stats = await globeStats(alice.page);
      return stats?.servers === 1 && stats.peers === 2 && stats.peerArcs === 2;
    }, 60_000);
    await alice.page.waitForFunction(() => performance.getEntriesByName('globe-first-frame').length > 0);
    // The turn to alice's dot takes 1 300 ms; wait for two more frames after it.
    await alice.page.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(resolve)), 1500)));
    // QUORVANE_UPDATE_SCREENSHOTS=1 takes docs/screenshots/globe.png again; otherwise the shot goes to the temporary folder.
    const shots = process.env.QUORVANE_UPDATE_SCREENSHOTS === '1' ? path.join(repoRoot, 'docs/screenshots') : tmpdir();
    await mkdir(shots, { recursive: true });
    await alice.page.screenshot({ path: path.join(shots, 'globe.png') });

    assert.equal(await globeHook(alice.page, 'hover', 'peer', bob.peerId), true);
    const tip = alice.page.getByTestId('globe-tip');
    assert.equal(await tip.textContent(), `${HOSTILE} (${bob.peerId.slice(-6)})`);
    assert.equal(await tip.locator('img').count(), 0);
    assert.equal(await globeHook(alice.page, 'hover', 'server', nodeA), true);
    assert.equal(await tip.textContent(), `node-a.test:${serverA.port} (2 peers)`);
    // The library's own tooltip box stays empty.
    assert.equal(await alice.page.locator('.float-tooltip-kap img').count(), 0);
    assert.equal(await alice.page.evaluate(() => window.__pwned), undefined);

    // Off the machine goes only the position lookup (refused by the test's routing): no image, no tile, no font.
    const bridgeOrigin = new URL(alice.bridge.url).origin;
    const local = (url) => url.startsWith(bridgeOrigin) || url.startsWith('data:') || url.startsWith('blob:') || new URL(url).hostname === '127.0.0.1';
    assert.deepEqual(aliceSeen.requests.filter((r) => !local(r.url) && !(r.type === 'fetch' && r.url.endsWith('/json/'))), []);
    assert.deepEqual(aliceSeen.requests.filter((r) => r.type === 'image' && !local(r.url)), []);
    assert.ok(aliceSeen.requests.some((r) => /GlobeCanvas-[\w-]+\.js$/.test(r.url)), 'the globe came as its own chunk');
    assert.deepEqual(aliceSeen.problems, []);
    // The rest needs the renderer's hooks and marks, not its frames: SwiftShader draws each on the CPU.
    await globeHook(alice.page, 'hold', true);
  });

  it('opens the node screen from the server\'s triangle and bob\'s conversation from his dot, through the renderer\'s click hooks', async () => {
    assert.equal(await globeHook(alice.page, 'click', 'server', nodeA), true);
    const node = alice.page.getByRole('region', { name: 'Node Info' });
    assert.equal(await node.getByTestId('node-url').textContent(), nodeA);
    assert.equal(await node.getByTestId('node-location').textContent(), '52.52, 13.40');
    assert.equal(await node.getByTestId('node-peers').textContent(), '2 peers');
    await node.getByTestId('node-connected').waitFor();
    await alice.page.getByRole('button', { name: 'Close node info' }).click();

    await waitUntil('the globe shown again', async () => (await globeStats(alice.page))?.peers === 2, 30_000);
    assert.equal(await globeHook(alice.page, 'click', 'peer', bob.peerId), true);
    await alice.page.locator('.conversation .peer-title').getByText(HOSTILE, { exact: true }).waitFor();
    assert.equal(await alice.page.locator('.conversation img[src="x"]').count(), 0);
    await alice.page.getByRole('button', { name: 'Close conversation' }).click();
  });

  it('with 100 servers draws at most 64 × 63 / 2 server arcs', async () => {
    await waitUntil('the globe shown again', async () => (await globeStats(alice.page))?.servers === 1, 30_000);
    await alice.page.evaluate(() => {
      const servers = Array.from({ length: 100 }, (_, i) => ({ url: `wss://n${i}.example.org`, peerCount: 0, geo: { lat: (i % 160) - 80, lng: i * 3.5 - 175 } }));
      window.__quorvaneGlobe.setTopology({ servers, peers: [] });
    });
    await waitUntil('100 servers drawn', async () => (await globeStats(alice.page))?.servers === 100, 30_000);
    assert.equal((await globeStats(alice.page)).serverArcs, (64 * 63) / 2);
    await alice.page.evaluate(() => window.__quorvaneGlobe.setTopology(null));
  });

  it('learns node-b from its contact bob and node-a from the map; Connect moves it to node-b, preferred across a restart', async () => {
    // Alice asks bob to be a contact from his row in the server tree; bob accepts.
    await peerRow(alice.page, bob.peerId).getByRole('button', { name: 'Send contact request' }).click();
    await bob.page.locator(`[data-testid="contact-request"][data-peer-id="${alice.peerId}"]`).getByRole('button', { name: 'Accept' }).click();
    await alice.page.locator(`[data-testid="conversation"][data-peer-id="${bob.peerId}"][data-contact="accepted"]`).waitFor();
    // Bob's next link to alice brings his list, which alice now takes from a contact.
    await bob.page.reload();
    await waitUntil('node-b learned from bob', async () => (await hook(alice.page, 'knownServers')).includes(nodeB), 60_000);
    assert.ok((await hook(alice.page, 'knownServers')).includes(nodeA), 'node-a learned from the map');

    await alice.page.getByRole('button', { name: 'Settings' }).click();
    const nodes = alice.page.getByRole('region', { name: 'Discovery Nodes' });
    await nodes.locator(`[data-testid="known-server"][data-url="${nodeB}"]`).waitFor();
    assert.equal(await nodes.locator(`[data-testid="known-server"][data-url="${nodeA}"]`).textContent(), `${nodeA} (preferred)`);
    await alice.page.getByRole('button', { name: 'Close settings' }).click();

    await alice.page.locator(`[data-testid="server"][data-url="${nodeB}"] .server-row`).click();
    const node = alice.page.getByRole('region', { name: 'Node Info' });
    assert.equal(await node.getByTestId('node-location').textContent(), 'Location unknown');
    await node.getByRole('button', { name: 'Connect' }).click();
    await node.getByTestId('node-connected').waitFor({ timeout: 30_000 });
    await waitUntil('alice counted on server B', async () => (await getHealth(serverB.port)).peers === 1, 30_000);
    // Server B's map now places node-b.
    await waitUntil('node-b on the map', async () => (await node.getByTestId('node-location').textContent()) === '40.71, -74.01', 30_000);

    await alice.page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await nodes.locator(`[data-testid="known-server"][data-url="${nodeB}"]`).textContent(), `${nodeB} (preferred)`);

    await alice.page.reload();
    // The hooks come back with the new session.
    const summary = () => alice.page.evaluate(() => window.__quorvaneTest?.summary() ?? null);
    await alice.page.waitForFunction(() => window.__quorvaneGlobe !== undefined);
    await globeHook(alice.page, 'hold', true);
    await waitUntil('alice back on node-b', async () => (await summary())?.connectedServerUrl === nodeB, 60_000);
    assert.equal((await summary()).connected, true);
    await waitUntil('alice counted on server B again', async () => (await getHealth(serverB.port)).peers === 1, 30_000);
    assert.deepEqual(aliceSeen.problems, []);
  });
});
