#!/usr/bin/env node
// Opening a conversation whose newest messages are sealed, end to end: the
// whole front end in a Chromium page over its own quorvane-bridge, the real
// discovery server, loopback only. The same page opens the same conversation
// with each body opened by its own bridge call (`decrypt_from_peer`, the
// single opens the front end made before the batch command) and with the
// bodies gathered into `decrypt_batch` calls; rounds of the two alternate.
//
//   node bench/conversations/open_sealed_bench.mjs [--messages 5000] [--rounds 3] [--wait-ms 120000]
//     [--earlier-dist DIR]   also open it with an earlier front end's Vite build
//     [--modes single,batch,earlier]   only these
//
// Binaries as for conversations_bench.mjs (see README.md).
import { existsSync } from 'node:fs';
import { cp, readFile } from 'node:fs/promises';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { fakePeer, makeIdentity, seal, store, ulid } from './seed.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const e2e = path.join(repoRoot, 'frontend/tests/e2e');
const { bridgeBinary, chromiumBinary, makeDataDir, removeDataDir, startBridge } = await import(pathToFileURL(path.join(e2e, 'harness.mjs')).href);
const { discoveryServer, discoveryBinary, waitUntil } = await import(pathToFileURL(path.join(e2e, 'discoveryServer.mjs')).href);
const { launchLinkBrowser } = await import(pathToFileURL(path.join(e2e, 'clients.mjs')).href);
const callBinary = process.env.QUORVANE_CALL ?? path.join(path.dirname(bridgeBinary), 'quorvane-call');
const probe = path.join(here, 'pageProbe.js');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
}
const MESSAGES = Number(option('--messages', 5_000));
const ROUNDS = Number(option('--rounds', 3));
const WAIT_MS = Number(option('--wait-ms', 120_000));
const EARLIER_DIST = option('--earlier-dist', null);
/** QUORVANE_E2E_DIST=<vite build output> serves that front end in place of the bridge's bundle (single and batch modes). */
const CURRENT_DIST = process.env.QUORVANE_E2E_DIST ?? null;
/** The figure the batch is held against: the single opens of this conversation as measured before it. */
const MEASURED_BEFORE_MS = 3_400;

for (const [what, file] of [['bridge', bridgeBinary], ['quorvane-call', callBinary], ['discovery server', discoveryBinary], ['chromium', chromiumBinary]]) {
  if (!existsSync(file)) {
    console.error(`open-sealed bench: ${what} missing at ${file} (set QUORVANE_BRIDGE / QUORVANE_CALL / QUORVANE_DISCOVERY_BIN / QUORVANE_CHROMIUM)`);
    process.exit(2);
  }
}

const ms = (x) => (x === null || x === undefined || Number.isNaN(x) ? 'n/a' : `${x.toFixed(0)} ms`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const load = () => loadavg().map((x) => x.toFixed(2)).join(' / ');
const cleanups = [];

/** The user whose conversation is opened, with MESSAGES sealed messages with one made-up peer. */
async function seedOpener() {
  const dir = await makeDataDir('open-sealed-seed');
  cleanups.push(() => removeDataDir(dir));
  const opener = await makeIdentity(callBinary, dir, 'opener');
  const peer = fakePeer();
  const start = Date.now() - 7 * 24 * 3600 * 1000;
  const step = Math.floor((Date.now() - 60_000 - start) / MESSAGES);
  const rows = Array.from({ length: MESSAGES }, (_, i) => ({
    peer: peer.peerId,
    peerKey: peer.x25519,
    own: i % 3 === 0,
    timestamp: start + i * step,
    text: `#${i} the minutes of the meeting, item ${i % 40}: ${'agreed and noted '.repeat(1 + (i % 5))}`,
  }));
  const bodies = await seal(callBinary, opener, rows);
  const messages = rows.map((r, i) => ({
    id: ulid(r.timestamp),
    senderPeerId: r.own ? opener.peerId : peer.peerId,
    senderName: r.own ? 'opener' : 'peer',
    recipientPeerId: r.own ? peer.peerId : opener.peerId,
    body: bodies[i],
    timestamp: r.timestamp,
    encrypted: true,
    messageType: 'text',
  }));
  const statuses = messages.filter((m) => m.senderPeerId === opener.peerId).map((m) => [m.id, 3]);
  await store(callBinary, opener, messages, statuses, [[peer.peerId, peer.x25519]]);
  return { opener, peer, dir, newestText: rows[rows.length - 1].text, newestId: messages[messages.length - 1].id };
}

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json' };

/** Serves a Vite build in place of the bridge's bundle (same origin, the bridge's own headers). */
async function serveDist(route, url, dist) {
  const response = await route.fetch();
  let file = path.join(dist, decodeURIComponent(url.pathname));
  let body = await readFile(file).catch(() => null);
  if (body === null) body = await readFile((file = path.join(dist, 'index.html')));
  const headers = { ...response.headers(), 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' };
  delete headers['content-encoding'];
  delete headers['content-length'];
  return route.fulfill({ status: 200, headers, body });
}

/**
 * One opening: a copy of the seeded data directory, a bridge and a page over
 * it, unlocked; once the whole conversation is held, a click on it, timed to
 * its newest row opened and to the last of its bodies answered.
 */
async function openOnce(browser, server, seeded, mode) {
  const dataDir = await makeDataDir(`open-sealed-${mode}`);
  await cp(seeded.dir, dataDir, { recursive: true });
  const bridge = await startBridge(dataDir);
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    const lines = [];
    page.on('console', (message) => lines.push(message.text()));
    const dist = mode === 'earlier' ? EARLIER_DIST : CURRENT_DIST;
    if (dist) {
      const origin = new URL(bridge.url).origin;
      await page.route('**/*', (route) => {
        const url = new URL(route.request().url());
        if (url.origin === origin && route.request().method() === 'GET') return serveDist(route, url, dist);
        return route.continue();
      });
    }
    await page.addInitScript(
      ([serverUrl, single]) => {
        window.__quorvaneEnableTestHooks = true;
        window.__quorvaneSingleOpens = single;
        try {
          window.localStorage.setItem('quorvane:preferred-server', serverUrl);
        } catch {
          // about:blank has no storage.
        }
      },
      [server.url, mode === 'single'],
    );
    await page.addInitScript({ path: probe });
    await page.goto(bridge.url);
    const username = page.getByLabel('Username');
    await page.getByLabel('Password').waitFor();
    if (await username.isVisible().catch(() => false)) await username.fill(seeded.opener.name);
    await page.getByLabel('Password').fill(seeded.opener.password);
    await page.getByRole('button', { name: 'Unlock' }).click();
    // The whole history is held before the click: the start-up reads it in pages.
    await waitUntil('the history loaded', () => lines.some((l) => l.includes(`loaded ${MESSAGES} messages from SQLite`)), WAIT_MS);
    const row = page.locator(`nav [data-peer-id="${seeded.peer.peerId}"] button`).first();
    await row.waitFor();
    const before = await page.evaluate(() => ({ ...window.__bench.bodies(), batches: window.__bench.count('decrypt_batch') }));
    await page.evaluate(
      ([id, text, wait, count]) => {
        window.__benchRow = window.__bench.whenSelector(`[data-testid="message"][data-message-id="${id}"]`, wait);
        window.__benchNewest = window.__bench.whenBody(text, wait);
        window.__benchAll = window.__bench.whenBodiesAnswered(count, wait);
      },
      [seeded.newestId, seeded.newestText, WAIT_MS, before.answered + MESSAGES],
    );
    await row.click();
    const clickAt = await page.evaluate(() => window.__bench.lastClick());
    // A body that does not open (an error answer) fails the opening at once, not at the end of the wait.
    const failedLine = () => lines.find((l) => l.includes('failed to decrypt'));
    let waiting = true;
    const failure = waitUntil('a body that did not open', () => !waiting || failedLine() !== undefined, WAIT_MS).then(() => {
      if (waiting) throw new Error(`${mode}: a body did not open: ${failedLine()}`);
    });
    const [drawn, newest, all] = await Promise.race([
      Promise.all(['__benchRow', '__benchNewest', '__benchAll'].map((name) => page.evaluate((n) => window[n], name))),
      failure.then(() => new Promise(() => {})),
    ]).finally(() => (waiting = false));
    const after = await page.evaluate(() => ({ ...window.__bench.bodies(), batches: window.__bench.count('decrypt_batch'), singles: window.__bench.count('decrypt_from_peer') }));
    // Every body must have opened: an answer that is an error counts as answered, not as opened.
    const failed = lines.filter((l) => l.includes('failed to decrypt'));
    if (failed.length > 0) throw new Error(`${mode}: ${failed.length} bodies did not open, the first: ${failed[0]}`);
    // Each opening call after the click: sent → answered, from the click.
    const calls = (await page.evaluate(() => window.__bench.timeline()))
      .filter((c) => c.at >= clickAt && (c.cmd === 'decrypt_batch' || c.cmd === 'decrypt_from_peer'))
      .map((c) => [c.at - clickAt, c.answered - clickAt]);
    return {
      calls,
      row: drawn.paint - clickAt,
      newest: newest.paint - clickAt,
      all: all.paint - clickAt,
      bodies: after.sent - before.sent,
      batches: after.batches - before.batches,
      singles: after.singles,
    };
  } finally {
    await context.close();
    await bridge.stop();
    await removeDataDir(dataDir);
  }
}

async function main() {
  console.log(`open-sealed bench: ${cpus().length} CPU(s), load average ${load()} at start`);
  console.log(`  bridge ${bridgeBinary}\n  quorvane-call ${callBinary}\n  chromium ${chromiumBinary}`);
  if (CURRENT_DIST) console.log(`  front end from ${CURRENT_DIST}`);
  const seedStart = Date.now();
  const seeded = await seedOpener();
  console.log(`  seeded ${MESSAGES} sealed messages in one conversation in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`);
  const server = discoveryServer();
  cleanups.push(() => server.stop());
  await server.start();
  const browser = await launchLinkBrowser();
  cleanups.push(() => browser.close());

  const modes = (option('--modes', null)?.split(',') ?? ['single', 'batch', ...(EARLIER_DIST ? ['earlier'] : [])]).filter((m) => m !== 'earlier' || EARLIER_DIST);
  const results = Object.fromEntries(modes.map((m) => [m, []]));
  // A first opening of each warms the page cache, the browser and the bridge binary; it is not counted.
  for (const mode of modes) await openOnce(browser, server, seeded, mode);
  for (let round = 1; round <= ROUNDS; round += 1) {
    for (const mode of round % 2 === 1 ? modes : [...modes].reverse()) results[mode].push(await openOnce(browser, server, seeded, mode));
  }

  const last = results.batch?.at(-1);
  if (last) console.log(`\nlast batch opening, its decrypt_batch calls (ms from the click, sent → answered): ${last.calls.map(([a, b]) => `${a.toFixed(0)} → ${b.toFixed(0)}`).join(', ')}`);
  const label = { single: 'one decrypt_from_peer a body', batch: 'decrypt_batch', earlier: `earlier front end (${EARLIER_DIST})` };
  console.log(`\nclick on a conversation of ${MESSAGES} sealed messages → (median of ${ROUNDS}, next frame; load average ${load()})`);
  for (const mode of modes) {
    const r = results[mode];
    const calls = mode === 'batch' ? `${median(r.map((x) => x.batches))} decrypt_batch calls` : `${median(r.map((x) => x.bodies))} bridge calls`;
    console.log(
      `  ${label[mode].padEnd(34)} newest row drawn ${ms(median(r.map((x) => x.row))).padStart(8)}   its text ${ms(median(r.map((x) => x.newest))).padStart(8)}   every body opened ${ms(median(r.map((x) => x.all))).padStart(8)}   (${calls} for ${median(r.map((x) => x.bodies))} bodies)`,
    );
  }
  if (!results.batch) return;
  const batch = median(results.batch.map((x) => x.all));
  // The goal is a tenth of the opening as it was (the earlier front end, 3.4 s measured); the
  // single opens of today's opener already ask for every body at once, not 25 per idle slice.
  if (results.single) console.log(`  ratio every body opened, batch / single opens: ${(batch / median(results.single.map((x) => x.all))).toFixed(3)}`);
  const goal = (ratio) => `${ratio.toFixed(3)} (goal ≤ 0.10: ${ratio <= 0.1 ? 'met' : 'NOT met'})`;
  if (results.earlier) console.log(`  ratio every body opened, batch / earlier front end: ${goal(batch / median(results.earlier.map((x) => x.all)))}`);
  console.log(`  batch against the ${MEASURED_BEFORE_MS} ms measured before: ${goal(batch / MEASURED_BEFORE_MS)}`);
}

try {
  await main();
} finally {
  for (const undo of cleanups.reverse()) await undo().catch(() => {});
}
