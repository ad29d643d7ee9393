// A client in a home of the rig: its bridge and its headless Chromium both run
// inside the home's namespace, and its page talks to the rig's discovery
// server directly (through the home's NAT), as an installed client would.
//
// Chromium hides host addresses behind mDNS names by default; the rig's pages
// keep that default (the desktop shell does too). In the rig it changes
// nothing: the homes are on different networks, so host candidates could not
// link them anyway, and their links use server-reflexive or relayed
// candidates. On a real LAN two clients resolve each other's mDNS names and
// link by host candidates; where multicast is blocked they fall back to the
// router's reflexive address.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { waitFor } from './rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const frontendDir = path.join(repoRoot, 'frontend');
const { chromium } = await import(path.join(frontendDir, 'node_modules/playwright-core/index.mjs'));
// The browser tests' flags (no sandbox as root, no GPU, no background traffic).
const { BROWSER_ARGS } = await import(path.join(frontendDir, 'tests/e2e/clients.mjs'));
export const bridgeBinary = process.env.QUORVANE_BRIDGE ?? path.join(repoRoot, 'build/bin/quorvane-bridge');
const chromiumBinary = process.env.QUORVANE_CHROMIUM ?? '/usr/bin/chromium';


/**
 * A client in home `ns`: bridge, browser and page. `serverUrl` becomes the
 * page's preferred discovery server before the front end loads.
 */
export async function openHomeClient(rig, ns, label, serverUrl) {
  const dataDir = mkdtempSync(path.join(tmpdir(), `quorvane-rig-${label}-`));
  const bridge = await startBridgeIn(ns, dataDir);
  // A client with no namespace (ns null) runs on the machine's own loopback: the baseline of the benchmarks.
  const executablePath = ns === null ? chromiumBinary : rig.wrapper(ns, chromiumBinary);
  const browser = await chromium.launch({ executablePath, headless: true, args: BROWSER_ARGS });
  // The bundle's policy lets pages open ws:// to loopback only (remote servers are wss://);
  // the rig's server speaks plain ws:// on a documentation address.
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const lines = [];
  page.on('console', (message) => lines.push(`${Date.now()} ${message.text()}`));
  const client = {
    label,
    ns,
    page,
    bridge,
    dataDir,
    lines,
    peerId: null,
    serverUrl,
    has: (pattern) => lines.some((line) => matches(line, pattern)),
    count: (pattern) => lines.filter((line) => matches(line, pattern)).length,
    waitForLine: (pattern, timeoutMs = 30_000) =>
      waitFor(`${label}: a log line ${pattern}`, () => lines.some((line) => matches(line, pattern)), timeoutMs),
    async close() {
      await browser.close().catch(() => {});
      await bridge.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  await context.addInitScript((url) => {
    window.__quorvaneEnableTestHooks = true;
    localStorage.setItem('quorvane:known-servers', JSON.stringify([url]));
    localStorage.setItem('quorvane:preferred-server', url);
  }, serverUrl);
  return client;
}

const matches = (line, pattern) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line));

/** `quorvane-bridge --port 0` inside the namespace; resolves with its printed URL once it listens. */
async function startBridgeIn(ns, dataDir) {
  const [program, ...args] = ns === null ? [bridgeBinary] : ['ip', 'netns', 'exec', ns, bridgeBinary];
  const child = spawn(program, [...args, '--port', '0'], {
    env: { ...process.env, QUORVANE_DATA_DIR: dataDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the bridge in ${ns} printed no URL: ${output.join('')}`)), 20_000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    exited.then(() => reject(new Error(`the bridge in ${ns} exited: ${output.join('')}`)));
  });
  lines.on('line', (line) => output.push(`${line}\n`));
  return {
    url,
    output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** Calls a session test hook in the page. */
export const hook = (client, name, ...args) => client.page.evaluate(([n, a]) => window.__quorvaneTest[n](...a), [name, args]);

/** Creates the client's identity on the set-up screen; resolves with its peer id. */
export async function createIdentity(client, password = `${client.label} rig password`) {
  const { page, bridge } = client;
  await page.goto(bridge.url);
  await page.getByRole('button', { name: 'Enter' }).click();
  await page.getByLabel('Username').fill(client.label);
  await page.getByLabel('Password (min 8 characters)').fill(password);
  await page.getByLabel('Confirm password').fill(password);
  await page.getByRole('button', { name: 'Create Identity' }).click();
  client.peerId = (await page.getByTestId('peer-id').textContent({ timeout: 60_000 })).trim();
  return client.peerId;
}

/** Leaves the main screen (the session ends: its discovery socket and links close). */
export async function leave(client) {
  await client.page.goto('about:blank');
}

/** Comes back to the main screen (the bridge keeps the identity unlocked): a new session registers. */
export async function arrive(client) {
  await client.page.goto(client.bridge.url);
  await client.page.getByTestId('peer-id').waitFor({ timeout: 60_000 });
  await waitFor(`${client.label} connected to ${client.serverUrl}`, async () => {
    const summary = await hook(client, 'summary').catch(() => null);
    return summary?.connected === true && summary.connectedServerUrl === client.serverUrl;
  }, 30_000);
}

export const peerRow = (client, peerId) => client.page.locator(`[data-testid="peer"][data-peer-id="${peerId}"]`);

/** Waits until the page shows the peer linked (or not). */
export function waitLinked(client, peerId, linked = true, timeout = 45_000) {
  return client.page.locator(`[data-testid="peer"][data-peer-id="${peerId}"][data-linked="${linked}"]`).waitFor({ timeout });
}

export const openConversation = (client, peerId) => peerRow(client, peerId).getByRole('button').first().click();
export const composer = (client) => client.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ });

/** Types and sends one message, then waits for the composer to clear (it takes no new text while it hands one over). */
export async function send(client, text) {
  const box = composer(client);
  await box.fill(text);
  await box.press('Enter');
  await client.page.waitForFunction((el) => el.value === '', await box.elementHandle(), { polling: 'raf' });
}

/** The message rows whose body contains `text`. */
export const messageRow = (client, text) =>
  client.page.getByTestId('message').filter({ has: client.page.getByTestId('message-body').filter({ hasText: text }) });
