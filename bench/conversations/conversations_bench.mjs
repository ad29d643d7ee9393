#!/usr/bin/env node
// Conversation figures end to end: the whole front end (the bridge's bundle,
// or QUORVANE_E2E_DIST's Vite build) in Chromium pages driven by
// playwright-core, each over its own quorvane-bridge and data directory, the
// real discovery server, loopback only. Data directories are seeded through
// quorvane-call.
//
//   node bench/conversations/conversations_bench.mjs [--sends 100] [--blocks 5] [--messages 100000] [--busiest 10000] [--peers 300]
//
// Binaries: QUORVANE_BRIDGE (default build/bin/quorvane-bridge), QUORVANE_CALL
// (default: beside the bridge), QUORVANE_DISCOVERY_BIN, QUORVANE_CHROMIUM.
//
// Figures (see README.md):
//  1. send to shown: Enter in alice's composer → the opened text in bob's DOM
//     (a MutationObserver), and the next frame; each page in its own browser
//     process; against a raw data-channel echo between the same two pages,
//     interleaved block by block;
//  2. 100 000 stored messages: "Unlock" → main screen drawn; a click on the
//     busiest conversation → its newest row drawn (and opened); messages held
//     and the JS heap;
//  3. scrolling the busiest conversation's sealed messages to the top and
//     back: frame times, rows drawn; and the bodies opened again
//     (sealed bodies asked for) when receipts arrive.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { cp, rm } from 'node:fs/promises';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { fakePeer, makeIdentity, seal, store, ulid } from './seed.mjs';
import { summarizeSendTrace } from './sendTrace.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const e2e = path.join(repoRoot, 'frontend/tests/e2e');
const { bridgeBinary, chromiumBinary, makeDataDir, removeDataDir, shellBinary, startBridge, startShell } = await import(pathToFileURL(path.join(e2e, 'harness.mjs')).href);
const { discoveryServer, discoveryBinary, waitUntil, sleep } = await import(pathToFileURL(path.join(e2e, 'discoveryServer.mjs')).href);
const { launchLinkBrowser, serveFromDist, waitForPeer } = await import(pathToFileURL(path.join(e2e, 'clients.mjs')).href);
const callBinary = process.env.QUORVANE_CALL ?? path.join(path.dirname(bridgeBinary), 'quorvane-call');
const probe = path.join(here, 'pageProbe.js');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const SENDS = option('--sends', 100); // per kind, split over the blocks
const BLOCKS = option('--blocks', 5);
const TOTAL = option('--messages', 100_000);
const BUSIEST = option('--busiest', 10_000);
const PEERS = option('--peers', 300);
const SCROLL_STEP = option('--scroll-step', 1500);
const WARMUP = 5;
/** The longest wait for a page (the start-up load of 100 000 messages is slow on a loaded machine). */
const WAIT_MS = option('--wait-ms', 600_000);
/** A directory whose seeded data directories are kept and used again by later runs with the same sizes. */
const SEED_DIR = (() => {
  const at = process.argv.indexOf('--seed-dir');
  return at >= 0 ? path.resolve(process.argv[at + 1]) : null;
})();
/** Only the start-up figures (part 2); the scroll, sends and receipts are left out. */
const STARTUP_ONLY = process.argv.includes('--startup-only');
/** Only the send figures (part 1): the start-up, scroll and receipt parts are left out. */
const SENDS_ONLY = process.argv.includes('--sends-only');
/** Send to shown again with alice in the desktop shell (offscreen, driven through its DevTools port), bob in a bridge page. */
const SHELL_ROW = process.argv.includes('--shell');
/** CPU profiles of heavy's page from the click on "Unlock" and over the click on the busiest conversation. */
const PROFILE_STARTUP = process.argv.includes('--profile-startup');
const PIN_CORES = process.argv.includes('--pin-cores');
/** Milliseconds between filling the draft and Enter: a typist's pause after the last key (0: Enter at once). */
const PAUSE_MS = option('--pause-ms', 0);
const TRACE_CATEGORIES = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', ...(process.env.QUORVANE_TRACE_SAMPLES ? ['disabled-by-default-v8.cpu_profiler'] : [])];
const BODY = 'The meeting moved to Thursday at ten; bring the printed drafts and the budget sheet. '.repeat(3).slice(0, 200);

for (const [what, file] of [['bridge', bridgeBinary], ['quorvane-call', callBinary], ['discovery server', discoveryBinary], ['chromium', chromiumBinary], ...(SHELL_ROW ? [['desktop shell', shellBinary]] : [])]) {
  if (!existsSync(file)) {
    console.error(`conversations bench: ${what} missing at ${file} (set QUORVANE_BRIDGE / QUORVANE_CALL / QUORVANE_DISCOVERY_BIN / QUORVANE_CHROMIUM / QUORVANE_SHELL)`);
    process.exit(2);
  }
}

const ms = (x) => (x === null || x === undefined || Number.isNaN(x) ? 'n/a' : `${x.toFixed(2)} ms`);
const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
  return { n: sorted.length, p50: at(50), p99: at(99), max: sorted[sorted.length - 1], mean: sorted.reduce((s, x) => s + x, 0) / sorted.length };
}
const line = (label, s) =>
  `  ${label.padEnd(46)} p50 ${ms(s.p50).padStart(10)}   p99 ${ms(s.p99).padStart(10)}   mean ${ms(s.mean).padStart(10)}   n=${s.n}`;
const load = () => loadavg().map((x) => x.toFixed(2)).join(' / ');

const cleanups = [];
/** Every page opened, for its console lines when a run fails. */
const clients = [];

const overrideDist = process.env.QUORVANE_E2E_DIST ?? null;

/**
 * A client page over its own bridge (data directory already seeded), with
 * the probe in, unlocked. The page reaches the discovery server as the
 * user's preferred server: no socket of the page is routed through the
 * driver (Playwright's WebSocket routing would carry every bridge answer
 * through its own binding and swamp the figures).
 */
async function openApp(browser, server, identity, { unlockTimes = null } = {}) {
  const bridge = await startBridge(identity.dataDir);
  cleanups.push(bridge.stop);
  const context = await browser.newContext();
  cleanups.push(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  page.on('pageerror', (error) => lines.push(`pageerror: ${error.message}`));
  if (overrideDist) {
    const origin = new URL(bridge.url).origin;
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin === origin && route.request().method() === 'GET') return serveFromDist(route, url);
      return route.continue();
    });
  }
  await page.addInitScript((serverUrl) => {
    window.__quorvaneEnableTestHooks = true;
    try {
      window.localStorage.setItem('quorvane:preferred-server', serverUrl);
    } catch {
      // about:blank has no storage.
    }
  }, server.url);
  await page.addInitScript({ path: probe });
  const client = { page, context, bridge, identity, label: identity.name, log: { lines } };
  clients.push(client);
  await unlockApp(client, unlockTimes);
  return client;
}

/**
 * The app in the desktop shell over the identity's data directory (seeded, and
 * let go by any bridge first), offscreen, with the probe in and unlocked: the
 * same init scripts as openApp, put in through the shell's DevTools port and
 * applied by a reload of the page it opened with.
 */
async function openShellApp(server, identity) {
  const shell = await startShell({ dataDir: identity.dataDir });
  cleanups.push(shell.stop);
  const { page } = shell;
  clients.push({ label: `${identity.name} (shell)`, log: { lines: page.console } });
  await page.addInitScript(`window.__quorvaneEnableTestHooks = true;
    try { window.localStorage.setItem('quorvane:preferred-server', ${JSON.stringify(server.url)}); } catch {}`);
  await page.addInitScript(readFileSync(probe, 'utf8'));
  await page.reload(WAIT_MS);
  await page.waitForElement({ label: 'Password' }, { timeout: WAIT_MS });
  if (await page.has({ label: 'Username' })) await page.fill({ label: 'Username' }, identity.name);
  await page.fill({ label: 'Password' }, identity.password);
  await page.click({ button: 'Unlock' });
  await page.waitForElement({ css: 'nav[aria-label="Sidebar"]' }, { timeout: WAIT_MS });
  if (!(await page.evaluate(() => typeof window.__bench?.count === 'function' && window.__bench.count('unlock_identity') === 1))) {
    throw new Error('the probe does not see the shell\'s commands');
  }
  return shell;
}

/**
 * --pin-cores: a page's browser processes (all their threads) and its bridge on the CPUs
 * given, as a machine of their own; `cpuList` null gives them every CPU again. Returns the
 * number of processes moved.
 */
async function pinApp(browser, app, cpuList) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  return pinPids([...new Set(processInfo.map((p) => p.id)), app.bridge.pid], cpuList);
}

/** A process and all its descendants (the desktop shell and its engine's processes). */
function processTree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i += 1) {
    try {
      const children = execFileSync('pgrep', ['-P', String(all[i])], { encoding: 'utf8' });
      all.push(...children.split(/\s+/).filter(Boolean).map(Number));
    } catch {
      // No children (pgrep exits 1).
    }
  }
  return all;
}

function pinPids(pidList, cpuList) {
  const pids = pidList.filter((pid) => pid);
  const list = cpuList ?? `0-${cpus().length - 1}`;
  for (const pid of pids) {
    try {
      execFileSync('taskset', ['-a', '-p', '-c', list, String(pid)], { stdio: 'ignore' });
    } catch {
      // A process that ended meanwhile.
    }
  }
  return pids.length;
}

/** Loads the app at the bridge and unlocks it; with `times`, measures "Unlock" → the busiest row in the sidebar. */
async function unlockApp(client, times) {
  const { page, bridge, identity } = client;
  await page.goto(bridge.url);
  const username = page.getByLabel('Username');
  await page.getByLabel('Password').waitFor();
  if (await username.isVisible().catch(() => false)) await username.fill(identity.name);
  await page.getByLabel('Password').fill(identity.password);
  if (times) {
    await page.evaluate(([sel, wait]) => {
      window.__benchShell = window.__bench.whenSelector('nav[aria-label="Sidebar"]', wait);
      window.__benchMain = window.__bench.whenSelector(sel, wait);
    }, [times.selector, WAIT_MS]);
  }
  const profile = times && PROFILE_STARTUP ? await startProfile(client) : null;
  await page.getByRole('button', { name: 'Unlock' }).click();
  if (times) {
    const shell = await page.evaluate(() => window.__benchShell);
    const main = await page.evaluate(() => window.__benchMain);
    const click = await page.evaluate(() => window.__bench.lastClick());
    if (profile) {
      times.profile = await profile();
      // The start-up's round trips, in the order they were sent, up to the busiest row.
      const sent = (await page.evaluate(() => window.__bench.timeline())).filter((c) => c.at >= click && c.at <= main.at);
      times.timeline = sent
        .map((c) => `    ${(c.at - click).toFixed(0).padStart(6)} → ${(c.answered - click).toFixed(0).padStart(6)} ms  ${c.cmd}`)
        .join('\n');
    }
    const unlock = await page.evaluate(() => window.__bench.commandTimes('unlock_identity'));
    const loadAll = await page.evaluate(() => window.__bench.commandTimes('db_get_all_messages'));
    const bytes = await page.evaluate(() => window.__bench.answerBytes('db_get_all_messages'));
    return Object.assign(times, {
      clickAt: click,
      shell: shell.at - click,
      main: main.at - click,
      mainPaint: main.paint - click,
      unlockCall: unlock[unlock.length - 1],
      loadCall: loadAll[0],
      loadCalls: loadAll.length,
      loadTotal: loadAll.reduce((sum, t) => sum + t, 0),
      loadBytes: bytes,
    });
  }
  await page.locator('nav[aria-label="Sidebar"]').waitFor();
  return null;
}

/** Messages the page's store holds: loaded at start-up, less the idle eviction passes, once they stopped. */
async function heldMessages(client) {
  const loaded = () => {
    const found = client.log.lines.map((l) => /loaded (\d+) messages from SQLite/.exec(l)).filter(Boolean);
    return found.length ? Number(found[found.length - 1][1]) : null;
  };
  await waitUntil('the start-up message load', () => loaded() !== null, WAIT_MS);
  const evicted = () => client.log.lines.reduce((sum, l) => sum + Number(/evicted (\d+) oldest messages/.exec(l)?.[1] ?? 0), 0);
  let last = -1;
  let stableSince = Date.now();
  while (Date.now() - stableSince < 2_000) {
    const now = evicted();
    if (now !== last) {
      last = now;
      stableSince = Date.now();
    }
    await sleep(100);
  }
  return { loaded: loaded(), evicted: last, held: loaded() - last };
}

/** The page's JS heap after a full collection (CDP), and Chromium's own coarse figure. */
async function jsHeap(client) {
  const cdp = await client.context.newCDPSession(client.page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize, totalSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return { used: usedSize, total: totalSize };
}

/** Sealed bodies the page asked to open so far (single opens and `decrypt_batch` requests). */
const bodiesAsked = (client) => client.page.evaluate(() => window.__bench.bodies().sent);

/** Waits until the page asked to open no sealed body for `quietMs`; the count and the time it took. */
async function openingSettled(client, since, quietMs = 1_500, timeoutMs = 180_000) {
  const count = () => bodiesAsked(client);
  let last = await count();
  let lastChange = Date.now();
  const started = Date.now();
  while (Date.now() - lastChange < quietMs) {
    if (Date.now() - started > timeoutMs) break;
    await sleep(100);
    const now = await count();
    if (now !== last) {
      last = now;
      lastChange = Date.now();
    }
  }
  return { decrypts: last - since, lastChangeMs: lastChange - started };
}

/** Starts a CPU profile of the page; the returned function stops it and lists the top functions by own time. */
async function startProfile(client) {
  const cdp = await client.context.newCDPSession(client.page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return async () => {
    const { profile } = await cdp.send('Profiler.stop');
    await cdp.detach();
    // Kept for a closer look (Chromium's DevTools open .cpuprofile files).
    const file = path.join(tmpdir(), `quorvane-${client.label ?? 'page'}-${Date.now()}.cpuprofile`);
    writeFileSync(file, JSON.stringify(profile));
    const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
    const parentOf = new Map();
    for (const n of profile.nodes) for (const child of n.children ?? []) parentOf.set(child, n);
    const keyOf = (node) => {
      const frame = node.callFrame;
      return `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
    };
    const own = new Map();
    // For each function, the time spent in it by the nearest named caller (where a native call comes from).
    const callers = new Map();
    profile.samples.forEach((id, i) => {
      const node = nodes.get(id);
      const key = keyOf(node);
      const us = profile.timeDeltas[i] ?? 0;
      own.set(key, (own.get(key) ?? 0) + us);
      const parent = parentOf.get(node.id);
      if (!parent) return;
      const byCaller = callers.get(key) ?? new Map();
      callers.set(key, byCaller);
      byCaller.set(keyOf(parent), (byCaller.get(keyOf(parent)) ?? 0) + us);
    });
    return [...own]
      .filter(([key]) => !key.startsWith('(idle)') && !key.startsWith('(program)'))
      .sort((x, y) => y[1] - x[1])
      .slice(0, 16)
      .map(([key, us]) => {
        const from = [...(callers.get(key) ?? [])]
          .sort((x, y) => y[1] - x[1])
          .slice(0, 3)
          .map(([caller, t]) => `${caller} ${(t / 1000).toFixed(1)}`)
          .join('; ');
        return `    ${(us / 1000).toFixed(1).padStart(8)} ms  ${key}${from ? `   ← ${from}` : ''}`;
      })
      .join('\n');
  };
}

const openConversation = (client, peerId) => client.page.locator(`[data-peer-id="${peerId}"] button`).first().click();
const composer = (client) => client.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ });

/** The three identities' data directories, seeded here or copied from `--seed-dir`. */
async function seedOrReuse() {
  const names = ['alice', 'bob', 'heavy'];
  const dirs = {};
  for (const name of names) {
    dirs[name] = await makeDataDir(`conv-bench-${name}`);
    cleanups.push(() => removeDataDir(dirs[name]));
  }
  const sizes = { total: TOTAL, busiest: BUSIEST, peers: PEERS };
  const kept = SEED_DIR && path.join(SEED_DIR, `m${TOTAL}-b${BUSIEST}-p${PEERS}`);
  const keptFile = kept && path.join(kept, 'seed.json');
  if (keptFile && existsSync(keptFile)) {
    const saved = JSON.parse(readFileSync(keptFile, 'utf8'));
    // Each run starts from the seeded state: what a run adds (sends, receipts) is not carried on.
    for (const name of names) await cp(path.join(kept, name), dirs[name], { recursive: true });
    const at = (identity) => ({ ...identity, dataDir: dirs[identity.name] });
    return { ...saved, alice: at(saved.alice), bob: at(saved.bob), heavy: at(saved.heavy), reused: true };
  }
  const seeded = await seed(dirs);
  if (kept) {
    await rm(kept, { recursive: true, force: true });
    mkdirSync(kept, { recursive: true });
    for (const name of names) await cp(dirs[name], path.join(kept, name), { recursive: true });
    writeFileSync(keptFile, JSON.stringify({ ...seeded, sizes }));
  }
  return { ...seeded, reused: false };
}

async function seed(dirs) {
  const [alice, bob, heavy] = await Promise.all(['alice', 'bob', 'heavy'].map((n) => makeIdentity(callBinary, dirs[n], n)));
  const others = Array.from({ length: PEERS }, () => fakePeer());
  // heavy's store: TOTAL messages over the last 60 days, every (TOTAL / BUSIEST)-th with alice (the busiest), the rest spread over PEERS others.
  const start = Date.now() - 60 * 24 * 3600 * 1000;
  const step = Math.floor((Date.now() - 60_000 - start) / TOTAL);
  const every = Math.max(1, Math.floor(TOTAL / BUSIEST));
  const rows = [];
  let withAliceSoFar = 0;
  for (let i = 0; i < TOTAL; i += 1) {
    const withAlice = i % every === every - 1 && withAliceSoFar < BUSIEST;
    if (withAlice) withAliceSoFar += 1;
    const other = others[i % PEERS];
    const peer = withAlice ? alice.peerId : other.peerId;
    const peerKey = withAlice ? alice.x25519 : other.x25519;
    const own = i % 2 === 0;
    const words = 6 + (i % 17);
    rows.push({ peer, peerKey, own, timestamp: start + i * step, text: `#${i} ${BODY.slice(0, words * 6)}` });
  }
  const bodies = await seal(callBinary, heavy, rows);
  const messages = rows.map((r, i) => ({
    id: ulid(r.timestamp),
    senderPeerId: r.own ? heavy.peerId : r.peer,
    senderName: r.own ? 'heavy' : r.peer === alice.peerId ? 'alice' : `peer-${r.peer.slice(0, 6)}`,
    recipientPeerId: r.own ? r.peer : heavy.peerId,
    body: bodies[i],
    timestamp: r.timestamp,
    encrypted: true,
    messageType: 'text',
  }));
  const busiest = messages.filter((m) => m.senderPeerId === alice.peerId || m.recipientPeerId === alice.peerId);
  // heavy's own messages: delivered to alice (a read receipt moves them on), read by the others.
  const heavyStatuses = messages.filter((m) => m.senderPeerId === heavy.peerId).map((m) => [m.id, m.recipientPeerId === alice.peerId ? 2 : 3]);
  await store(callBinary, heavy, messages, heavyStatuses, [[alice.peerId, alice.x25519]]);
  // alice holds the same conversation (so catch-up between them finds nothing missing), her own messages read.
  const aliceStatuses = busiest.filter((m) => m.senderPeerId === alice.peerId).map((m) => [m.id, 3]);
  await store(callBinary, alice, busiest, aliceStatuses, [[heavy.peerId, heavy.x25519]]);
  const newest = busiest[busiest.length - 1];
  return {
    alice,
    bob,
    heavy,
    total: messages.length,
    busiestCount: busiest.length,
    newest: { id: newest.id },
    newestText: rows[messages.indexOf(newest)].text,
    // For the receipts: 1 000 of heavy's newest messages to alice.
    ownDelivered: busiest.filter((m) => m.senderPeerId === heavy.peerId).slice(-1000).map((m) => m.id),
  };
}

/**
 * Send to shown between two linked pages with the conversation open on both,
 * against a raw data channel between the same pages: alice's page is the
 * sender (`a`), bob's the receiver (`b`); both are drivers (bridgeDriver,
 * shellDriver). The figures are printed, and their summary put in `rows`.
 */
async function measureSends(a, b, alice, bob, label, rows) {
  // Each holds the other as an accepted contact: a stranger's messages wait in the hold and are never shown.
  await a.evaluate(([id, name]) => window.__quorvaneTest.addContact(id, name), [bob.peerId, 'bob']);
  await b.evaluate(([id, name]) => window.__quorvaneTest.addContact(id, name), [alice.peerId, 'alice']);
  await a.waitLinked(bob.peerId);
  await b.waitLinked(alice.peerId);
  await a.openConversation(bob.peerId);
  await b.openConversation(alice.peerId);
  await waitUntil('alice holds bob’s key', () => a.evaluate((id) => window.__quorvaneTest?.peerKey(id) !== null, bob.peerId), 30_000);
  const offer = await a.evaluate(() => window.__bench.rawOffer());
  const answer = await b.evaluate((o) => window.__bench.rawAnswer(o), offer);
  await a.evaluate((s) => window.__bench.rawFinish(s), answer);

  // The seal's round trip on alice's own channel while the page is idle, as a floor for the send path's.
  const idleSeal = [];
  for (let i = 0; i < 50; i += 1) {
    idleSeal.push(
      await a.evaluate(
        ([key, peer, text]) => window.__bench.channelRoundTrip('encrypt_for_peer', { remoteX25519PublicHex: key, remotePeerId: peer, plaintext: text }),
        [bob.x25519, bob.peerId, BODY],
      ),
    );
    await sleep(10);
  }
  // The same on bob's channel for the open (a text that does not open: the round trip is what counts).
  // A sealed arrival opens through the message store's opener: one request in a decrypt_batch call.
  const idleOpen = [];
  for (let i = 0; i < 50; i += 1) {
    idleOpen.push(
      await b.evaluate(
        ([key, peer]) =>
          window.__bench.channelRoundTrip('decrypt_batch', { requests: [{ remoteX25519PublicHex: key, remotePeerId: peer, ciphertextHex: '00'.repeat(64) }] }),
        [alice.x25519, alice.peerId],
      ),
    );
    await sleep(10);
  }
  // --pin-cores: alice's side on the first CPU, bob's on the second, as two one-CPU machines
  // (otherwise both pages, their compositors and bridges share every CPU of this one).
  const pinned = PIN_CORES && cpus().length >= 2;
  if (pinned) {
    const moved = [await a.pin('0'), await b.pin('1')];
    console.log(`  pinned: alice's ${a.what} (${moved[0]} processes) on CPU 0, bob's (${moved[1]}) on CPU 1`);
  }
  const perBlock = Math.ceil(SENDS / BLOCKS);
  // --profile-send: a CPU profile of both pages over the sends, the top functions by own time printed.
  const profiles = process.argv.includes('--profile-send') && a.profile && b.profile ? await Promise.all([a.profile(), b.profile()]) : null;
  // --trace-send: a browser trace of both pages over the sends, where the time of a send goes.
  const tracing = process.argv.includes('--trace-send') && a.trace && b.trace;
  if (tracing) {
    for (const app of [a, b]) {
      await app.evaluate(() => window.__bench.traceMarks(true));
      await app.trace.start();
    }
  }
  const countsBefore = [await a.evaluate(() => window.__bench.commandCounts()), await b.evaluate(() => window.__bench.commandCounts())];
  const shown = [];
  const painted = [];
  const parts = { sealSent: [], seal: [], toOpen: [], open: [], toShow: [] };
  // The same send cut where each leg hands over, timed before the receiving code runs.
  const legs = { seal: [], toChannel: [], channel: [], toOpen: [], open: [], draw: [] };
  const rawRtt = [];
  const rawOneWay = [];
  const offsets = [];
  let lost = 0;
  let envelopeLength = 0;
  for (let block = 0; block < BLOCKS; block += 1) {
    const warm = block === 0 ? WARMUP : 0;
    const echoes = await a.evaluate(([n, len]) => window.__bench.rawEchoes(n, len), [perBlock + warm, 600]);
    const kept = echoes.slice(warm);
    const best = [...echoes].sort((x, y) => x.rtt - y.rtt)[0];
    offsets.push(best.offset);
    rawRtt.push(...kept.map((e) => e.rtt));
    rawOneWay.push(...kept.map((e) => e.rtt / 2));
    for (let i = 0; i < perBlock + warm; i += 1) {
      const token = `s${block}-${i}-${randomBytes(4).toString('hex')}`;
      const text = `${token} ${BODY}`;
      await b.evaluate((t) => window.__bench.expect(t), token);
      await a.fill(text);
      if (PAUSE_MS > 0) await sleep(PAUSE_MS);
      await a.enter();
      let result = null;
      await waitUntil('bob shows the message', async () => (result = await b.evaluate(() => window.__bench.shown())) !== null, 35_000);
      const enter = await a.evaluate(() => window.__bench.lastEnter());
      if (result.at === null) {
        lost += 1;
        continue;
      }
      if (i < warm) continue;
      shown.push(result.at - best.offset - enter);
      const sealCall = await a.evaluate(() => window.__bench.lastCall('encrypt_for_peer'));
      const openCall = await b.evaluate(() => window.__bench.lastCall('decrypt_batch'));
      if (sealCall && openCall) {
        parts.sealSent.push(sealCall.at - enter);
        parts.seal.push(sealCall.answered - enter);
        parts.toOpen.push(openCall.at - best.offset - sealCall.answered);
        parts.open.push(openCall.answered - openCall.at);
        parts.toShow.push(result.at - openCall.answered);
      }
      const [sealArrived, chatOut] = await a.evaluate(() => [window.__bench.lastArrival('encrypt_for_peer'), window.__bench.lastChatOut()]);
      const [openArrived, chatIn] = await b.evaluate(() => [window.__bench.lastArrival('decrypt_batch'), window.__bench.lastChatIn()]);
      if (sealCall && openCall && sealArrived && chatOut && openArrived && chatIn) {
        legs.seal.push(sealArrived - sealCall.at);
        legs.toChannel.push(chatOut - sealArrived);
        legs.channel.push(chatIn - best.offset - chatOut);
        legs.toOpen.push(openCall.at - chatIn);
        legs.open.push(openArrived - openCall.at);
        legs.draw.push(result.at - openArrived);
      }
      painted.push(result.paint - best.offset - enter);
      await sleep(30);
    }
  }
  envelopeLength = await b.evaluate(() => window.__bench.count('decrypt_batch'));
  if (profiles) for (const [i, stop] of profiles.entries()) console.log(`  CPU profile of ${i === 0 ? 'alice' : 'bob'}'s page over the sends:\n${await stop()}`);
  if (tracing) {
    const raws = [await a.trace.stop(), await b.trace.stop()];
    // The traces stay for a closer look in Chromium's trace viewer (chrome://tracing or Perfetto).
    const traceFiles = ['alice', 'bob'].map((who) => path.join(tmpdir(), `quorvane-send-trace-${who}.json`));
    raws.forEach((raw, i) => writeFileSync(traceFiles[i], raw));
    console.log(`  traces written: ${traceFiles.join(', ')}`);
    const [aliceTrace, bobTrace] = raws.map((raw) => JSON.parse(raw));
    for (const app of [a, b]) await app.page.evaluate(() => window.__bench.traceMarks(false));
    console.log(`  where a send's time goes (browser traces):\n${summarizeSendTrace(aliceTrace, bobTrace)}`);
  }
  const countsAfter = [await a.evaluate(() => window.__bench.commandCounts()), await b.evaluate(() => window.__bench.commandCounts())];
  const perSend = (i) =>
    Object.entries(countsAfter[i])
      .map(([name, n]) => [name, (n - (countsBefore[i][name] ?? 0)) / (BLOCKS * perBlock + WARMUP)])
      .filter(([, n]) => n > 0)
      .map(([name, n]) => `${name} ${n.toFixed(2)}`)
      .join(', ');
  const shownS = summary(shown);
  const rawS = summary(rawOneWay);
  rows.push({ label, shown: shownS, painted: summary(painted), raw: rawS });
  console.log(line('Enter → opened text in bob\'s DOM', shownS));
  console.log(line('Enter → the next frame after it', summary(painted)));
  console.log(line('  Enter → encrypt_for_peer sent (alice)', summary(parts.sealSent)));
  console.log(line('  Enter → encrypt_for_peer answered (alice)', summary(parts.seal)));
  console.log(line('  (encrypt_for_peer round trip, alice idle)', summary(idleSeal)));
  console.log(line('  → decrypt_batch sent (bob: link, store, row, wait)', summary(parts.toOpen)));
  console.log(line('  decrypt_batch round trip (bob)', summary(parts.open)));
  console.log(line('  (decrypt_batch round trip, bob idle)', summary(idleOpen)));
  console.log(line('  answered → text in the DOM (bob)', summary(parts.toShow)));
  console.log('  the same sends by leg, each timed where the next code receives it:');
  console.log(line('    alice: encrypt_for_peer round trip', summary(legs.seal)));
  console.log(line('    alice: answer → chat handed to the channel', summary(legs.toChannel)));
  console.log(line('    data channel: alice → bob', summary(legs.channel)));
  console.log(line('    bob: chat arrived → decrypt_batch sent', summary(legs.toOpen)));
  console.log(line('    bob: decrypt_batch round trip', summary(legs.open)));
  console.log(line('    bob: answer → text in the DOM', summary(legs.draw)));
  console.log(line('raw data channel, one way (echo / 2)', rawS));
  console.log(line('raw data channel echo (round trip)', summary(rawRtt)));
  console.log(`  native commands per message: alice ${perSend(0)}; bob ${perSend(1)}`);
  console.log(`  clock offset bob − alice (from the fastest raw echo of each block): ${offsets.map((o) => o.toFixed(2)).join(', ')} ms`);
  console.log(`  ratio send-to-shown / raw one way: p50 ${(shownS.p50 / rawS.p50).toFixed(1)}×, p99 ${(shownS.p99 / rawS.p99).toFixed(1)}×; lost ${lost}; bob's decrypt_batch calls ${envelopeLength}`);
  console.log(`  goal p50 ≤ 5 ms: ${shownS.p50 <= 5 ? 'met' : 'NOT met'} (${ms(shownS.p50)}); p99 ≤ 20 ms: ${shownS.p99 <= 20 ? 'met' : 'NOT met'} (${ms(shownS.p99)})`);
  if (pinned) await Promise.all([a.pin(null), b.pin(null)]);
}

/** A page of the app in Chromium over its bridge (openApp), as measureSends drives it. */
function bridgeDriver(client, browser) {
  return {
    what: 'browser and bridge',
    evaluate: (fn, arg) => client.page.evaluate(fn, arg),
    fill: (text) => composer(client).fill(text),
    enter: () => composer(client).press('Enter'),
    waitLinked: (peerId) => waitForPeer(client.page, peerId, { linked: true, presence: 'online', timeout: 60_000 }),
    openConversation: (peerId) => openConversation(client, peerId),
    pin: (cpuList) => pinApp(browser, client, cpuList),
    profile: () => startProfile(client),
    trace: { start: () => browser.startTracing(client.page, { categories: TRACE_CATEGORIES }), stop: () => browser.stopTracing() },
  };
}

/** The app in the desktop shell (openShellApp), as measureSends drives it; no profile or trace of it. */
function shellDriver(shell) {
  const { page } = shell;
  const composerField = { css: 'textarea[aria-label^="Message "]' };
  return {
    what: 'desktop shell',
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    fill: (text) => page.fill(composerField, text),
    enter: () => page.press('Enter'),
    waitLinked: (peerId) =>
      page.waitForElement({ css: `[data-testid="peer"][data-peer-id="${peerId}"][data-linked="true"][data-presence="online"]` }, { timeout: 60_000 }),
    openConversation: (peerId) => page.click({ css: `[data-peer-id="${peerId}"] button` }),
    pin: async (cpuList) => pinPids(processTree(shell.pid), cpuList),
    profile: null,
    trace: null,
  };
}

/** Parts 2 and 3a: heavy's start-up over its stored messages, and the scroll of its busiest conversation. */
async function startupAndScroll(browserB, server, seeded) {
  const { alice, heavy, newest, newestText, busiestCount } = seeded;
  // ===== 2. 100 000 stored messages: unlock, main screen, busiest conversation =====
  console.log(`\n[2] ${seeded.total} stored messages (load average ${load()})`);
  // alice's row in the sidebar (under recent conversations, or contacts once the known keys were migrated to them).
  const heavyTimes = { selector: `nav [data-peer-id="${alice.peerId}"]` };
  const h = await openApp(browserB, server, heavy, { unlockTimes: heavyTimes });
  const pagesProfile = PROFILE_STARTUP ? await startProfile(h) : null;
  const held = await heldMessages(h);
  const pagesProfileText = pagesProfile ? await pagesProfile() : null;
  // The last page of the history read (the discovery connection waits for it).
  const pages = (await h.page.evaluate(() => window.__bench.timeline())).filter((c) => c.cmd === 'db_get_all_messages');
  heavyTimes.pageTimes = pages.map((c) => `${(c.at - heavyTimes.clickAt).toFixed(0)}→${(c.answered - heavyTimes.clickAt).toFixed(0)}`).join(' ');
  heavyTimes.pagesDone = pages.length > 0 ? pages[pages.length - 1].answered - heavyTimes.clickAt : null;
  heavyTimes.pageCount = pages.length;
  const heapMain = await jsHeap(h);
  await h.page.evaluate(([id, text, wait]) => {
    window.__benchRow = window.__bench.whenSelector(`[data-testid="message"][data-message-id="${id}"]`, wait);
    window.__benchOpened = window.__bench.whenBody(text, wait);
  }, [newest.id, newestText, WAIT_MS]);
  const decryptsBefore = await bodiesAsked(h);
  const batchesBefore = await h.page.evaluate(() => window.__bench.count('decrypt_batch'));
  const openProfile = PROFILE_STARTUP ? await startProfile(h) : null;
  await openConversation(h, alice.peerId);
  const row = await h.page.evaluate(() => window.__benchRow);
  const opened = await h.page.evaluate(() => window.__benchOpened);
  const openProfileText = openProfile ? await openProfile() : null;
  const clickAt = await h.page.evaluate(() => window.__bench.lastClick());
  const settle = await openingSettled(h, decryptsBefore);
  const batches = (await h.page.evaluate(() => window.__bench.count('decrypt_batch'))) - batchesBefore;
  const heapOpen = await jsHeap(h);
  const rowsDrawn = await h.page.evaluate(() => window.__bench.rows());
  console.log(`  "Unlock" → sidebar drawn                       ${ms(heavyTimes.shell)}`);
  console.log(`  "Unlock" → main screen with the busiest row     ${ms(heavyTimes.main)}   next frame ${ms(heavyTimes.mainPaint)}   goal ≤ 1 s: ${heavyTimes.mainPaint <= 1000 ? 'met' : 'NOT met'}`);
  console.log(
    `    of which unlock_identity (Argon2id) ${ms(heavyTimes.unlockCall)}, the first db_get_all_messages ${ms(heavyTimes.loadCall)}; ` +
      `all ${heavyTimes.loadCalls} such calls ${ms(heavyTimes.loadTotal)} (${mib(heavyTimes.loadBytes)} of JSON; a call's time includes the page's handling of its answer)`,
  );
  console.log(`  click on the busiest → its newest row drawn    ${ms(row.at - clickAt)}   next frame ${ms(row.paint - clickAt)}   goal ≤ 1 s: ${row.paint - clickAt <= 1000 ? 'met' : 'NOT met'}`);
  console.log(`  click on the busiest → newest row opened        ${ms(opened.at - clickAt)}   next frame ${ms(opened.paint - clickAt)}`);
  console.log(`  "Unlock" → the last of ${heavyTimes.pageCount} history reads answered (peers connect after it) ${ms(heavyTimes.pagesDone)}`);
  console.log(`  held messages: ${held.held} (loaded ${held.loaded}, evicted ${held.evicted} in idle passes; bound 50 000: ${held.held <= 50_000 ? 'within' : 'ABOVE'})`);
  console.log(`  JS heap after a collection: main screen ${mib(heapMain.used)}, busiest conversation open ${mib(heapOpen.used)}`);
  console.log(`  bodies opened after the click: ${settle.decrypts} (in ${batches} decrypt_batch calls), the last asked ${ms(settle.lastChangeMs)} after the wait began; rows in the DOM ${rowsDrawn}`);
  if (heavyTimes.profile) console.log(`  CPU profile of heavy's page, "Unlock" → the busiest row:\n${heavyTimes.profile}`);
  if (heavyTimes.timeline) console.log(`  native commands from "Unlock" to the busiest row (sent → answered):\n${heavyTimes.timeline}`);
  if (pagesProfileText) console.log(`  history reads (ms after "Unlock", sent→answered): ${heavyTimes.pageTimes}\n  CPU profile of heavy's page from the busiest row to the last history read:\n${pagesProfileText}`);
  if (openProfileText) console.log(`  CPU profile of heavy's page, click → the newest row opened:\n${openProfileText}`);
  if (STARTUP_ONLY) return null;

  // ===== 3a. scrolling the busiest conversation =====
  console.log(`\n[3] scrolling ${busiestCount} sealed messages to the top and back, ${SCROLL_STEP} px a frame (load average ${load()})`);
  const scroll = await h.page.evaluate((s) => window.__bench.scrollTopAndBack(s), SCROLL_STEP);
  const frameS = summary(scroll.frames);
  const rowS = summary(scroll.rows);
  console.log(line('frame time while scrolling', frameS));
  console.log(`  frames ${scroll.frames.length} (${scroll.topFrames} up, reached scrollTop ${scroll.atTop}), longest ${ms(frameS.max)}, over 50 ms: ${scroll.frames.filter((f) => f > 50).length}`);
  console.log(`  rows drawn per frame: p50 ${rowS.p50}, max ${rowS.max} (scroll height ${scroll.scrollHeight} px)`);
  console.log(`  sealed bodies asked for during the scroll: ${scroll.decrypts}`);
  await h.context.close();
  await h.bridge.stop();

  return true;
}

/** Part 3b: receipts in heavy's open busiest conversation, alice's page (`a`) linked. */
async function receipts(browserB, server, seeded, a) {
  const { alice, heavy, ownDelivered } = seeded;
  // ===== 3b. receipts in the open busiest conversation =====
  console.log(`\n[3] receipts while the busiest conversation is open (load average ${load()})`);
  // heavy again (its store warm in the page cache of the system), alice online this time.
  const again = { selector: `nav [data-peer-id="${alice.peerId}"]` };
  const h2 = await openApp(browserB, server, heavy, { unlockTimes: again });
  console.log(`  second unlock, alice online: "Unlock" → main screen with alice's row ${ms(again.main)} (db_get_all_messages ${ms(again.loadCall)})`);
  await heldMessages(h2);
  await openConversation(h2, alice.peerId);
  const first = await openingSettled(h2, 0);
  await waitForPeer(h2.page, alice.peerId, { linked: true, presence: 'online', timeout: 60_000 });
  await waitUntil('heavy holds alice’s key', () => h2.page.evaluate((id) => window.__quorvaneTest?.peerKey(id) !== null, alice.peerId), 30_000);
  await openingSettled(h2, 0);
  console.log(`  after unlock and open: ${first.decrypts} bodies opened (the store's cache holds 5 000)`);
  const count = () => bodiesAsked(h2);

  // A message from heavy: alice's delivery receipt comes back.
  let before = await count();
  await composer(h2).fill('a new message while the history is open');
  await composer(h2).press('Enter');
  await h2.page.getByTestId('message').filter({ hasText: 'a new message while the history is open' }).getByLabel('Delivered to peer').waitFor({ timeout: 30_000 });
  const afterDelivered = await openingSettled(h2, before);
  console.log(`  own message sent, "Delivered to peer" back: ${afterDelivered.decrypts} sealed bodies asked for`);

  // alice reads 1 000 of heavy's delivered messages at once (one message-read envelope, forged raw by alice's page).
  before = await count();
  const sent = await a.page.evaluate(([id, ids]) => window.__quorvaneTest.rawSend(id, JSON.stringify({ type: 'message-read', messageIds: ids })), [heavy.peerId, ownDelivered]);
  await h2.page.locator(`[data-testid="message"][data-message-id="${ownDelivered[ownDelivered.length - 1]}"]`).getByLabel('Read by recipient').waitFor({ timeout: 30_000 }).catch(() => {});
  const afterRead = await openingSettled(h2, before);
  console.log(`  message-read for 1 000 of heavy's messages (${sent ? 'sent' : 'NOT sent'}): ${afterRead.decrypts} sealed bodies asked for`);
  console.log(`  a receipt reopens thousands of bodies: ${afterDelivered.decrypts + afterRead.decrypts > 100 ? 'YES' : 'no'}`);

  return h2;
}

async function main() {
  console.log(`conversations bench: ${cpus().length} CPU(s), load average ${load()} at start`);
  console.log(`  bridge ${bridgeBinary}\n  quorvane-call ${callBinary}\n  discovery ${discoveryBinary}\n  chromium ${chromiumBinary}`);
  if (process.env.QUORVANE_E2E_DIST) console.log(`  front end from ${process.env.QUORVANE_E2E_DIST}`);

  // ----- seeding -----
  const seedStart = Date.now();
  const seeded = await seedOrReuse();
  const { alice, bob, heavy, newest, newestText, busiestCount, ownDelivered } = seeded;
  console.log(
    `  ${seeded.reused ? `seed from ${SEED_DIR} copied` : 'seeded'} in ${((Date.now() - seedStart) / 1000).toFixed(1)} s: ${seeded.total} sealed messages in ${PEERS + 1} conversations; the busiest (alice) ${busiestCount}`,
  );

  const server = discoveryServer();
  cleanups.push(() => server.stop());
  await server.start();
  // Each page in a browser process of its own.
  const browserA = await launchLinkBrowser();
  cleanups.push(() => browserA.close());
  const browserB = await launchLinkBrowser();
  cleanups.push(() => browserB.close());

  if (!SENDS_ONLY && !(await startupAndScroll(browserB, server, seeded))) return;

  // ===== 1. send to shown =====
  const sendRows = [];
  console.log(`\n[1] send to shown, alice → bob, each page in its own browser (load average ${load()})`);
  const a = await openApp(browserA, server, alice);
  const b = await openApp(browserB, server, bob);
  await measureSends(bridgeDriver(a, browserA), bridgeDriver(b, browserB), alice, bob, 'alice in Chromium (bridge)', sendRows);
  await b.context.close();
  await b.bridge.stop();

  const h2 = SENDS_ONLY ? null : await receipts(browserB, server, seeded, a);

  // ===== 1, again: alice in the desktop shell =====
  if (SHELL_ROW) {
    console.log(`\n[1] send to shown, alice in the desktop shell (${shellBinary}) → bob in Chromium (load average ${load()})`);
    // alice's data directory is the shell's now: her bridge lets it go first.
    await a.context.close();
    await a.bridge.stop();
    const shell = await openShellApp(server, alice);
    const b2 = await openApp(browserB, server, bob);
    await measureSends(shellDriver(shell), bridgeDriver(b2, browserB), alice, bob, 'alice in the desktop shell', sendRows);
    const shellProblems = shell.page.console.filter((l) => l.startsWith('pageerror'));
    if (shellProblems.length > 0) console.log(`shell page errors:\n  ${shellProblems.slice(0, 20).join('\n  ')}`);
  }
  if (sendRows.length > 1) {
    console.log('\nsend to shown, side by side (Enter → the opened text in bob\'s DOM; raw one way in the same run):');
    for (const row of sendRows) {
      console.log(`  ${row.label.padEnd(30)} p50 ${ms(row.shown.p50).padStart(9)}  p99 ${ms(row.shown.p99).padStart(9)}  next frame p50 ${ms(row.painted.p50).padStart(9)}  raw one way p50 ${ms(row.raw.p50)}`);
    }
  }

  console.log(`\nload average at end ${load()} on ${cpus().length} CPU(s): absolute times on a loaded machine; compare the ratios`);
  const problems = [a, b, h2].filter(Boolean).flatMap((c) => c.log.lines.filter((l) => /pageerror|Uncaught/.test(l)).map((l) => `${c.label}: ${l}`));
  if (problems.length > 0) console.log(`page errors:\n  ${problems.slice(0, 20).join('\n  ')}`);
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  console.error(`conversations bench failed: ${error.stack ?? error}`);
  for (const client of clients) console.error(`--- ${client.label}'s last console lines:\n  ${client.log.lines.slice(-25).join('\n  ')}`);
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
}
process.exit(failed ? 1 : 0);
