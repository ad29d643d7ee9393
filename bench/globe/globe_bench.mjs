#!/usr/bin/env node
// Globe figures end to end, in Chromium pages (SwiftShader WebGL) over a
// quorvane-bridge, loopback only; a benchmark, never failing on a time.
//
//   node bench/globe/globe_bench.mjs [--after DIST] [--before DIST] [--startups 15] [--seconds 10] [--rounds 3]
//
// 1. The globe, for two maps handed to it through the page's test hook: the
//    largest network-map the server sends (64 KiB of JSON, about 340 peers
//    with short names) and 5 000 peers (the client's list limit), beside an
//    empty map (one server, no peer) as the baseline: the time from the map
//    to the globe's first frame with its marks (the chunk's load included, on
//    a freshly loaded page; the median of the rounds), and the frame times
//    p50 and p99 over N seconds while it turns (all rounds' frames together).
// 2. Start-up to the set-up screen: navigation → the "Enter" button shown,
//    for the front end in DIST `--before` (e.g. main's build) and `--after`
//    (this tree's), interleaved run by run on fresh pages, with the
//    JavaScript fetched for it.
//
// Binaries: QUORVANE_BRIDGE (default build/bin/quorvane-bridge), QUORVANE_CHROMIUM.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const e2e = path.join(repoRoot, 'frontend/tests/e2e');
const { bridgeBinary, chromiumBinary, makeDataDir, removeDataDir, startBridge } = await import(pathToFileURL(path.join(e2e, 'harness.mjs')).href);
const { serveFromDist } = await import(pathToFileURL(path.join(e2e, 'clients.mjs')).href);
const { chromium } = await import(pathToFileURL(path.join(repoRoot, 'frontend/node_modules/playwright-core/index.mjs')).href);

const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const AFTER = argument('--after', null);
const BEFORE = argument('--before', null);
const STARTUPS = Number(argument('--startups', '15'));
const SECONDS = Number(argument('--seconds', '10'));
const ROUNDS = Number(argument('--rounds', '3'));
const MAX_SIGNALING_TEXT = 64 * 1024;

for (const [what, file] of [['bridge', bridgeBinary], ['chromium', chromiumBinary]]) {
  if (!existsSync(file)) {
    console.error(`globe bench: ${what} missing at ${file} (set QUORVANE_BRIDGE / QUORVANE_CHROMIUM)`);
    process.exit(2);
  }
}

// A front end served by the bench has no address space of its own in Chromium's eyes, which then refuses its loopback sockets.
const ARGS = ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks', '--disable-background-networking', '--no-first-run', '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
const VIEWPORT = { width: 1280, height: 800 };

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const median = (values) => quantile(values, 0.5);
const ms = (v) => `${v.toFixed(1)} ms`;

// ---- maps ----

let seed = 1;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const hexId = () => Array.from({ length: 64 }, () => '0123456789abcdef'[Math.floor(random() * 16)]).join('');
const server = (i) => ({ url: `wss://n${i}.example.org`, peerCount: 0, geo: { lat: random() * 140 - 70, lng: random() * 360 - 180 }, version: '0.4.4' });
const peerOn = (s, i) => {
  const peerId = hexId();
  return { peerId, displayName: `p${i}`, fingerprint: peerId.slice(-6), serverUrl: s.url, geo: { lat: s.geo.lat + random() * 10 - 5, lng: s.geo.lng + random() * 10 - 5 } };
};

/** As many peers with short names on a few servers as fit in one network-map message of 64 KiB. */
function largestServerMap() {
  const servers = Array.from({ length: 4 }, (_, i) => server(i));
  const peers = [];
  for (;;) {
    const next = peerOn(servers[peers.length % servers.length], peers.length);
    const text = JSON.stringify({ type: 'network-map', topology: { servers, peers: [...peers, next] } });
    if (text.length > MAX_SIGNALING_TEXT) break;
    peers.push(next);
  }
  for (const s of servers) s.peerCount = peers.filter((p) => p.serverUrl === s.url).length;
  return { servers, peers };
}

function listLimitMap() {
  const servers = Array.from({ length: 50 }, (_, i) => server(i));
  const peers = Array.from({ length: 5000 }, (_, i) => peerOn(servers[i % servers.length], i));
  for (const s of servers) s.peerCount = peers.filter((p) => p.serverUrl === s.url).length;
  return { servers, peers };
}

// ---- pages ----

/** Serves a Vite build in place of the bridge's bundle (same origin and headers). */
async function serveDist(page, origin, dist) {
  await page.route(`${origin}/**`, (route) =>
    route.request().method() === 'GET' ? serveFromDist(route, new URL(route.request().url()), dist) : route.continue(),
  );
}

async function createIdentity(page, url, name) {
  await page.goto(url);
  await page.getByRole('button', { name: 'Enter' }).click();
  await page.getByLabel('Username').fill(name);
  await page.getByLabel('Password (min 8 characters)').fill(`${name} password`);
  await page.getByLabel('Confirm password').fill(`${name} password`);
  await page.getByRole('button', { name: 'Create Identity' }).click();
  await page.getByTestId('peer-id').waitFor({ timeout: 120_000 });
}

/** Map → first frame on a freshly loaded page, then the frame times over `SECONDS` while the globe turns. */
async function measureGlobe(page, map) {
  // A fresh page: the chunk's load and the globe's making count in the first frame.
  await page.reload();
  await page.getByTestId('peer-id').waitFor({ timeout: 60_000 });
  await page.waitForFunction(() => window.__quorvaneGlobe !== undefined);
  const firstFrame = await page.evaluate(
    (m) =>
      new Promise((resolve) => {
        const start = performance.now();
        window.__quorvaneGlobe.setTopology(m);
        const wait = () => {
          const mark = performance.getEntriesByName('globe-first-frame').at(-1);
          if (mark && mark.startTime > start) resolve(mark.startTime - start);
          else setTimeout(wait, 5);
        };
        wait();
      }),
    map,
  );
  const stats = await page.evaluate(() => window.__quorvaneGlobe.stats());
  const frames = await page.evaluate(
    (seconds) =>
      new Promise((resolve) => {
        window.__quorvaneGlobe.spin(true);
        const times = [];
        let last = null;
        const end = performance.now() + seconds * 1000;
        const step = (now) => {
          if (last !== null) times.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(step);
          else {
            window.__quorvaneGlobe.spin(false);
            resolve(times);
          }
        };
        requestAnimationFrame(step);
      }),
    SECONDS,
  );
  return { firstFrame, stats, frames };
}

async function startupOnce(browser, url, dist) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  if (dist) await serveDist(page, new URL(url).origin, dist);
  const scripts = [];
  page.on('response', async (response) => {
    if (response.request().resourceType() === 'script') scripts.push((await response.body().catch(() => Buffer.alloc(0))).length);
  });
  const start = Date.now();
  await page.goto(url);
  await page.getByRole('button', { name: 'Enter' }).waitFor({ timeout: 60_000 });
  const elapsed = Date.now() - start;
  const shown = await page.evaluate(() => performance.now());
  await context.close();
  return { elapsed, shown, scriptBytes: scripts.reduce((a, b) => a + b, 0) };
}

// ---- run ----

const dataDir = await makeDataDir('globe-bench');
const bridge = await startBridge(dataDir);
const browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: ARGS });
try {
  console.log(`globe bench: ${new Date().toISOString()}, ${SECONDS} s of frames per map, ${VIEWPORT.width}×${VIEWPORT.height}, SwiftShader`);
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__quorvaneEnableTestHooks = true;
  });
  if (AFTER) await serveDist(page, new URL(bridge.url).origin, AFTER);
  await createIdentity(page, bridge.url, 'globe-bench');

  const largest = largestServerMap();
  const limit = listLimitMap();
  const maps = [
    ['empty map (baseline: 1 server, 0 peers)', { servers: [server(99)], peers: [] }],
    [`largest server map (${JSON.stringify({ type: 'network-map', topology: largest }).length} characters, ${largest.peers.length} peers, ${largest.servers.length} servers)`, largest],
    [`list limit (${limit.peers.length} peers, ${limit.servers.length} servers)`, limit],
  ];
  // Round by round, each map in turn, so that a machine busy for a while weighs on every map alike.
  const runs = maps.map(() => []);
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const [i, [label, map]] of maps.entries()) {
      console.error(`  round ${round + 1}/${ROUNDS}: ${label}`);
      runs[i].push(await measureGlobe(page, map));
    }
  }
  const rows = maps.map(([label], i) => {
    const frames = runs[i].flatMap((r) => r.frames);
    return { label, stats: runs[i][0].stats, frames, firstFrame: median(runs[i].map((r) => r.firstFrame)), p50: median(frames), p99: quantile(frames, 0.99) };
  });
  const base = rows[0];
  console.log(`\n1. the globe: map → first frame (chunk load included), frame times while it turns; ${ROUNDS} rounds`);
  for (const r of rows) {
    console.log(
      `  ${r.label}\n    first frame ${ms(r.firstFrame)} (×${(r.firstFrame / base.firstFrame).toFixed(2)}), ` +
        `frames ${r.frames.length}: p50 ${ms(r.p50)} (×${(r.p50 / base.p50).toFixed(2)}), p99 ${ms(r.p99)} (×${(r.p99 / base.p99).toFixed(2)}); ` +
        `drawn: ${r.stats.servers} servers, ${r.stats.peers} peers, ${r.stats.peerArcs} peer arcs, ${r.stats.serverArcs} server arcs`,
    );
  }
  await context.close();

  console.log(`\n2. start-up to the set-up screen (navigation → "Enter" shown), ${STARTUPS} runs each, interleaved`);
  const kinds = [
    ['before', BEFORE],
    ['after', AFTER],
  ].filter(([kind, dist]) => dist !== null || kind === 'after');
  const results = Object.fromEntries(kinds.map(([kind]) => [kind, []]));
  // The set-up screen shows only without an identity: a second bridge over an empty data directory.
  const emptyDir = await makeDataDir('globe-bench-setup');
  const setupBridge = await startBridge(emptyDir);
  try {
    for (let i = 0; i < STARTUPS + 1; i += 1) {
      for (const [kind, dist] of kinds) {
        const r = await startupOnce(browser, setupBridge.url, dist);
        if (i > 0) results[kind].push(r); // the first round warms the caches of the machine
      }
    }
  } finally {
    await setupBridge.stop();
    await removeDataDir(emptyDir);
  }
  for (const [kind, dist] of kinds) {
    const list = results[kind];
    console.log(
      `  ${kind}${dist ? ` (${dist})` : ' (the bridge\'s bundle)'}: median ${ms(median(list.map((r) => r.elapsed)))}, p90 ${ms(quantile(list.map((r) => r.elapsed), 0.9))}, ` +
        `script fetched ${(median(list.map((r) => r.scriptBytes)) / 1024).toFixed(0)} KiB`,
    );
  }
  if (results.before) {
    const ratio = median(results.after.map((r) => r.elapsed)) / median(results.before.map((r) => r.elapsed));
    console.log(`  after / before: ×${ratio.toFixed(2)}`);
  }
} finally {
  await browser.close();
  await bridge.stop();
  await removeDataDir(dataDir);
}
