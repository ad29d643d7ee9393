// Two browsers find each other through the real discovery server, survive its
// restart, and never see a client whose challenge signature is forged.
import assert from 'node:assert/strict';
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { JSDOM } from 'jsdom';
import { DiscoveryServer, waitUntil } from './discoveryServer.mjs';
import { launchBrowser, makeDataDir, openPage, removeDataDir, startBridge } from './harness.mjs';

// The bundle's default server (the build setting QUORVANE_DEFAULT_SERVER). The
// pages reach our server on a free port in its place, so the test never depends
// on that port being free.
const DEFAULT_SERVER = process.env.QUORVANE_DEFAULT_SERVER ?? 'ws://127.0.0.1:9090';
const DEFAULT_HEALTH_ORIGIN = DEFAULT_SERVER.replace(/^ws:/, 'http:').replace(/^wss:/, 'https:');

// Reconnection backs off up to 16 s between attempts on a loaded machine.
const RECONNECT_TIMEOUT_MS = 60_000;
const LISTING_TIMEOUT_MS = 30_000;

// Expected noise: refused sockets while the server is down.
const EXPECTED_CONSOLE_ERRORS = [/WebSocket connection to '.*' failed/];
const unexpected = (problems) =>
  problems.filter((p) => !EXPECTED_CONSOLE_ERRORS.some((pattern) => pattern.test(p)));

function ed25519Identity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const peerId = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  return { peerId, privateKey };
}

const { WebSocket: NodeWebSocket } = new JSDOM('', { url: 'http://127.0.0.1/' }).window;

/**
 * A discovery client in this process speaking the raw protocol. It claims
 * `identity.peerId` and answers the challenge with `signingKey`, which is the
 * identity's own key for an honest client and another key for a forger.
 */
function rawClient(serverUrl, displayName, identity, signingKey = identity.privateKey) {
  const socket = new NodeWebSocket(serverUrl);
  const seen = new Map();
  const errors = [];
  let isClosed = false;
  const closed = new Promise((resolve) => {
    socket.onclose = () => {
      isClosed = true;
      resolve();
    };
  });
  const send = (message) => socket.send(JSON.stringify(message));
  socket.onopen = () => send({ type: 'register', peerId: identity.peerId, displayName, deviceId: randomUUID() });
  socket.onmessage = ({ data }) => {
    const message = JSON.parse(data);
    switch (message.type) {
      case 'challenge':
        return send({
          type: 'challenge-response',
          signature: sign(null, Buffer.from(message.nonce, 'hex'), signingKey).toString('hex'),
        });
      case 'ping':
        return send({ type: 'pong' });
      case 'peer-list':
        for (const peer of message.peers) seen.set(peer.peerId, peer);
        return;
      case 'peer-joined':
        return seen.set(message.peer.peerId, message.peer);
      case 'peer-left':
        return seen.delete(message.peerId);
      case 'error':
        return errors.push(message.message);
    }
  };
  return {
    peerId: identity.peerId,
    seen,
    errors,
    closed,
    get isClosed() {
      return isClosed;
    },
    close() {
      socket.close();
      return closed;
    },
  };
}

const peerRow = (page, peerId) => page.locator(`[data-testid="peer"][data-peer-id="${peerId}"]`);
// The status line is announced to screen readers (visually hidden; the sidebar draws its own).
const statusIn = (page, phase) => page.locator(`[data-testid="connection-status"][data-phase="${phase}"]`);

describe('discovery between two browsers', () => {
  let browser;
  let server;
  const cleanups = [];

  before(async () => {
    browser = await launchBrowser();
    server = new DiscoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  /**
   * A page over its own bridge and data directory whose default discovery
   * server is ours, and from which no request leaves the loopback interface.
   */
  async function openClient(label) {
    const dataDir = await makeDataDir(label);
    cleanups.push(() => removeDataDir(dataDir));
    const bridge = await startBridge(dataDir);
    cleanups.push(bridge.stop);
    const view = await openPage(browser);
    cleanups.push(view.close);
    const { page } = view;

    const outside = [];
    await page.route('**/*', async (route) => {
      const url = route.request().url();
      if (url.startsWith(`${DEFAULT_HEALTH_ORIGIN}/`)) {
        return route.fulfill({ response: await route.fetch({ url: url.replace(DEFAULT_HEALTH_ORIGIN, `http://${new URL(server.url).host}`) }) });
      }
      if (new URL(url).hostname === '127.0.0.1') return route.continue();
      outside.push(url);
      return route.abort();
    });
    await page.addInitScript(
      ({ from, to }) => {
        const PlatformWebSocket = window.WebSocket;
        window.WebSocket = class extends PlatformWebSocket {
          constructor(url, protocols) {
            super(String(url) === from ? to : url, protocols);
          }
        };
      },
      { from: DEFAULT_SERVER, to: server.url },
    );
    return { ...view, bridge, outside };
  }

  async function createIdentity({ page, bridge }, username) {
    await page.goto(bridge.url);
    await page.getByRole('button', { name: 'Enter' }).click();
    await page.getByText(/^\d+ nodes?, \d+ peers? online$/).waitFor();
    await page.getByLabel('Username').fill(username);
    await page.getByLabel('Password (min 8 characters)').fill(`${username} password`);
    await page.getByLabel('Confirm password').fill(`${username} password`);
    await page.getByRole('button', { name: 'Create Identity' }).click();
    const peerId = await page.getByTestId('peer-id').textContent();
    assert.match(peerId, /^[0-9a-f]{64}$/);
    return peerId;
  }

  async function eachListsTheOther(alice, bob) {
    await peerRow(alice.page, bob.peerId).waitFor({ timeout: LISTING_TIMEOUT_MS });
    await peerRow(bob.page, alice.peerId).waitFor({ timeout: LISTING_TIMEOUT_MS });
    assert.equal(await peerRow(alice.page, bob.peerId).getByTestId('peer-label').textContent(), `e2e-bob (${bob.peerId.slice(-6)})`);
    assert.equal(await peerRow(bob.page, alice.peerId).getByTestId('peer-label').textContent(), `e2e-alice (${alice.peerId.slice(-6)})`);
  }

  // Each behaviour is its own test so that one failure does not hide the rest;
  // the pages and their identities are set up once, before the first.
  let alice;
  let bob;
  let forger = null;

  before(async () => {
    alice = await openClient('alice');
    bob = await openClient('bob');
    alice.peerId = await createIdentity(alice, 'e2e-alice');
    bob.peerId = await createIdentity(bob, 'e2e-bob');
  });

  it('two pages connect to the server and list each other', async () => {
    await statusIn(alice.page, 'connected').waitFor({ state: 'attached', timeout: LISTING_TIMEOUT_MS });
    assert.equal(await alice.page.getByTestId('connection-status').textContent(), `Connected to ${DEFAULT_SERVER.replace(/^wss?:\/\//, '')}`);
    await eachListsTheOther(alice, bob);
  });

  it('a client with a forged challenge signature is turned away and never listed; an honest one is', async () => {
    forger = rawClient(server.url, 'e2e-mallory', ed25519Identity(), ed25519Identity().privateKey);
    await waitUntil('the server to refuse the forged signature', () => forger.isClosed || forger.errors.length > 0, LISTING_TIMEOUT_MS);
    // An honest client that came later is announced; by then the forger would
    // have been announced too.
    const carol = rawClient(server.url, 'e2e-carol', ed25519Identity());
    cleanups.push(() => carol.close());
    await peerRow(alice.page, carol.peerId).waitFor({ timeout: LISTING_TIMEOUT_MS });
    await peerRow(bob.page, carol.peerId).waitFor({ timeout: LISTING_TIMEOUT_MS });
    await waitUntil('carol to see both pages', () => carol.seen.has(alice.peerId) && carol.seen.has(bob.peerId), LISTING_TIMEOUT_MS);
    assert.ok(!carol.seen.has(forger.peerId), 'the server announced the forger to a raw client');
    assert.equal(await peerRow(alice.page, forger.peerId).count(), 0);
    assert.equal(await peerRow(bob.page, forger.peerId).count(), 0);
    await carol.close();
    await peerRow(alice.page, carol.peerId).waitFor({ state: 'detached', timeout: LISTING_TIMEOUT_MS });
  });

  it('both pages show that they are reconnecting while the server is down', async () => {
    await server.stop();
    await statusIn(alice.page, 'reconnecting').waitFor({ state: 'attached', timeout: RECONNECT_TIMEOUT_MS });
    await statusIn(bob.page, 'reconnecting').waitFor({ state: 'attached', timeout: RECONNECT_TIMEOUT_MS });
    assert.match(await bob.page.getByTestId('connection-status').textContent(), /^Disconnected, reconnecting \(attempt #\d+\)$/);
  });

  it('after a server restart on the same port both pages register again and list each other', async () => {
    // Stopped by the test before, unless that one failed early.
    await server.stop();
    await server.start();
    await statusIn(alice.page, 'connected').waitFor({ state: 'attached', timeout: RECONNECT_TIMEOUT_MS });
    await statusIn(bob.page, 'connected').waitFor({ state: 'attached', timeout: RECONNECT_TIMEOUT_MS });
    // A fresh observer sees both pages in the new server's announcements.
    const dave = rawClient(server.url, 'e2e-dave', ed25519Identity());
    cleanups.push(() => dave.close());
    await waitUntil('the restarted server to announce both pages', () => dave.seen.has(alice.peerId) && dave.seen.has(bob.peerId), LISTING_TIMEOUT_MS);
    await peerRow(alice.page, dave.peerId).waitFor({ timeout: LISTING_TIMEOUT_MS });
    await peerRow(bob.page, dave.peerId).waitFor({ timeout: LISTING_TIMEOUT_MS });
    await eachListsTheOther(alice, bob);
    if (forger !== null) {
      assert.equal(await peerRow(alice.page, forger.peerId).count(), 0);
      assert.equal(await peerRow(bob.page, forger.peerId).count(), 0);
    }
  });

  it('no request leaves the loopback interface and no unexpected console error appears', () => {
    assert.deepEqual([...alice.outside, ...bob.outside], [], 'requests that left the loopback interface');
    assert.deepEqual(unexpected([...alice.problems, ...bob.problems]), []);
  });
});
