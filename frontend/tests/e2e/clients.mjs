// Client pages for the peer-link browser tests: each page runs over its own
// bridge and data directory, reaches the test's discovery server in place of
// the bundle's default one, keeps every console line for log assertions, and
// exposes the session's test hooks.
//
// QUORVANE_E2E_DIST=<vite build output> serves that front end in place of the
// bundle embedded in the bridge (same origin, same headers), so the tests can
// run against a front end that was changed after the bridge was built.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { waitUntil } from './discoveryServer.mjs';
import { chromiumBinary, makeDataDir, removeDataDir, startBridge } from './harness.mjs';
import { JSDOM } from 'jsdom';
import { chromium } from 'playwright-core';

const { WebSocket: NodeWebSocket } = new JSDOM('', { url: 'http://127.0.0.1/' }).window;

// A front end served by the test (QUORVANE_E2E_DIST) has no address space of
// its own in Chromium's eyes, which then refuses its loopback sockets.
export const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  // No WebGL: this Chromium would draw every page's globe in software, a core each (globe.test.mjs draws it).
  '--disable-3d-apis',
  '--disable-background-networking',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
  '--disable-features=LocalNetworkAccessChecks',
];

/** The browser the peer-link tests share; `extraArgs` adds flags (the calls' fake devices, a host resolver rule). */
export function launchLinkBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: chromiumBinary, headless: true, args: [...BROWSER_ARGS, ...extraArgs] });
}

export const DEFAULT_SERVER = process.env.QUORVANE_DEFAULT_SERVER ?? 'ws://127.0.0.1:9090';
const overrideDist = process.env.QUORVANE_E2E_DIST ?? null;

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json', '.woff2': 'font/woff2' };

/** Serves a Vite build's files (QUORVANE_E2E_DIST's by default) in place of the bridge's bundle (same origin, the bridge's own headers). */
export async function serveFromDist(route, url, dist = overrideDist) {
  const response = await route.fetch();
  let file = path.join(dist, decodeURIComponent(url.pathname));
  let body;
  try {
    body = await readFile(file);
  } catch {
    file = path.join(dist, 'index.html');
    body = await readFile(file);
  }
  const headers = { ...response.headers(), 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' };
  delete headers['content-encoding'];
  delete headers['content-length'];
  return route.fulfill({ status: 200, headers, body });
}

/** Console lines a page wrote; `waitFor` resolves once a line matches. */
function consoleLog(page) {
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  return {
    lines,
    has: (pattern) => lines.some((line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line))),
    count: (pattern) => lines.filter((line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line))).length,
    waitFor: (pattern, timeoutMs = 30_000) =>
      waitUntil(`a log line ${pattern}`, () => lines.some((line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line))), timeoutMs),
  };
}

/**
 * Opens a client page: its own bridge and data directory, the test's
 * discovery server in place of the default, test hooks on. `cleanups`
 * receives what must be undone after the test file.
 */
export async function openClient(browser, server, label, cleanups, { dataDir = null, beforeLoad = null, routes = [], home = null, bypassCSP = false } = {}) {
  const ownDir = dataDir ?? (await makeDataDir(label));
  if (dataDir === null) cleanups.push(() => removeDataDir(ownDir));
  // A home of its own gives the client its own desktop folder for received files.
  const env = home === null ? {} : { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const bridge = await startBridge(ownDir, { env });
  cleanups.push(bridge.stop);
  const context = await browser.newContext({ bypassCSP });
  cleanups.push(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  const log = consoleLog(page);
  const bridgeOrigin = new URL(bridge.url).origin;
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.hostname !== '127.0.0.1') return route.abort();
    if (overrideDist && url.origin === bridgeOrigin && route.request().method() === 'GET') return serveFromDist(route, url);
    return route.continue();
  });
  await page.addInitScript(() => {
    window.__quorvaneEnableTestHooks = true;
  });
  // The page's discovery socket (to the bundle's default server) is carried
  // by the test to our server: it records what the page sends and receives,
  // and `relay.incoming` / `relay.outgoing` may rewrite or drop (return null)
  // each message.
  const upstreams = [];
  const pageSockets = [];
  const relay = {
    sent: [],
    received: [],
    incoming: null,
    outgoing: null,
    /** Closes the server side of the page's sockets, as the system does for a process that died. */
    drop: () => upstreams.forEach((socket) => socket.close()),
    /** Hands the page a message on its newest socket as if the server had sent it. */
    inject: (message) => pageSockets.at(-1)?.send(JSON.stringify(message)),
  };
  // `routes` carry more server URLs ([{ url, server }]: a public name such as ws://node-a.test:PORT) to their servers.
  const upstreamOf = (href) => (href.startsWith(DEFAULT_SERVER) ? server : routes.find((r) => href.startsWith(r.url))?.server);
  await page.routeWebSocket((url) => upstreamOf(url.href) !== undefined, (ws) => {
    const upstream = new NodeWebSocket(upstreamOf(ws.url()).url);
    upstreams.push(upstream);
    pageSockets.push(ws);
    const waiting = [];
    upstream.onopen = () => {
      for (const text of waiting.splice(0)) upstream.send(text);
    };
    upstream.onmessage = ({ data }) => {
      const message = JSON.parse(String(data));
      relay.received.push(message);
      const out = relay.incoming ? relay.incoming(message) : message;
      if (out) ws.send(JSON.stringify(out));
    };
    upstream.onclose = () => ws.close().catch(() => {});
    ws.onMessage((text) => {
      const message = JSON.parse(String(text));
      relay.sent.push(message);
      const out = relay.outgoing ? relay.outgoing(message) : message;
      if (!out) return;
      if (upstream.readyState === 1) upstream.send(JSON.stringify(out));
      else waiting.push(JSON.stringify(out));
    });
    ws.onClose(() => upstream.close());
  });
  if (beforeLoad) await beforeLoad(page);
  return { page, context, bridge, log, relay, dataDir: ownDir, label };
}

/** A Chromium of its own (for killing or freezing it), with the pid of its process group. */
export async function launchOwnBrowser() {
  const server = await chromium.launchServer({ executablePath: chromiumBinary, headless: true, args: BROWSER_ARGS });
  const browser = await chromium.connect(server.wsEndpoint());
  return { browser, pid: server.process().pid, server };
}

/** The signals a page sent of one payload type, by target. */
export const signalsSent = (client, payloadType) =>
  client.relay.sent.filter((m) => m.type === 'signal' && m.payload?.type === payloadType);

/** Creates an identity on the set-up screen and returns its peer id. */
export async function createIdentity(client, username, password = `${username} password`) {
  const { page, bridge } = client;
  await page.goto(bridge.url);
  await page.getByRole('button', { name: 'Enter' }).click();
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Password (min 8 characters)').fill(password);
  await page.getByLabel('Confirm password').fill(password);
  await page.getByRole('button', { name: 'Create Identity' }).click();
  const peerId = await page.getByTestId('peer-id').textContent({ timeout: 60_000 });
  assert.match(peerId, /^[0-9a-f]{64}$/);
  client.peerId = peerId;
  return peerId;
}

/** Rotates the page's identity from the settings' "Rotate Identity" form; the page then reloads as the new one. */
export async function rotateIdentity(client, currentPassword, newUsername, newPassword) {
  const { page } = client;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Rotate keypair' }).click();
  await page.getByLabel('Current password').fill(currentPassword);
  await page.getByLabel('New username').fill(newUsername);
  await page.getByLabel('New password (min 8 characters)').fill(newPassword);
  await page.getByLabel('Confirm new password').fill(newPassword);
  await page.getByRole('button', { name: 'Confirm rotation' }).click();
}

export const peerRow = (page, peerId) => page.locator(`[data-testid="peer"][data-peer-id="${peerId}"]`);

/** Waits until `page` shows `peerId` with the given link state and presence word. */
export async function waitForPeer(page, peerId, { linked, presence, timeout = 45_000 }) {
  const row = peerRow(page, peerId);
  const selector = [linked === undefined ? '' : `[data-linked="${linked}"]`, presence === undefined ? '' : `[data-presence="${presence}"]`].join('');
  await page.locator(`[data-testid="peer"][data-peer-id="${peerId}"]${selector}`).waitFor({ timeout });
  return row;
}

/** Calls a session test hook in the page. */
export function hook(page, name, ...args) {
  return page.evaluate(([n, a]) => window.__quorvaneTest[n](...a), [name, args]);
}
