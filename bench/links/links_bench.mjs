#!/usr/bin/env node
// Peer-link figures end to end: two Chromium pages (Debian's chromium through
// playwright-core), a bridge each with its own data directory and identity,
// the real discovery server, loopback only.
//
//   node bench/links/links_bench.mjs [--rounds-1 N] [--rounds-10 N] [--echoes N] [--no-dispatch]
//
// Binaries: QUORVANE_BRIDGE and QUORVANE_DISCOVERY_BIN (or QUORVANE_DISCOVERY), default build/bin/...;
// QUORVANE_CHROMIUM (default /usr/bin/chromium).
//
// What runs in the pages is bench/links/linkPage.ts, bundled here from the
// front end's own modules (discovery client, connection manager and peer
// links, dispatcher, bridge transport); see that file. Figures:
//  - envelope round trip: a chat body of 200 characters sealed with
//    `encrypt_for_peer` on page A, sent on A's link, dispatched on B and sent
//    back as B's own chat envelope, dispatched on A and opened with
//    `decrypt_from_peer`; against, in the same run and interleaved with it, an
//    echo of a text of the envelope's length on a plain RTCPeerConnection
//    between the same pages (raw) and on the app's link without envelopes;
//  - link set-up from `peer-joined` (on the page already registered) to its
//    link's data channel open, for 1 and for 10 guest identities joining at
//    once (each guest: its own Ed25519 key signed in Node, its own discovery
//    socket and connection manager, all in page B);
//  - dispatch cost per envelope: bench/links/dispatch.bench.ts (vitest bench).
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync, sign } from 'node:crypto';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const frontendDir = path.join(repoRoot, 'frontend');
const e2e = path.join(frontendDir, 'tests/e2e');
const { bridgeBinary, chromiumBinary, launchBrowser, makeDataDir, removeDataDir, startBridge } = await import(
  pathToFileURL(path.join(e2e, 'harness.mjs')).href
);
const discoveryBinary =
  process.env.QUORVANE_DISCOVERY_BIN ?? process.env.QUORVANE_DISCOVERY ?? path.join(repoRoot, 'build/bin/quorvane-discovery');
const { rolldown } = await import(pathToFileURL(createRequire(path.join(frontendDir, 'package.json')).resolve('rolldown')).href);

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const ROUNDS_ONE = option('--rounds-1', 20);
const ROUNDS_TEN = option('--rounds-10', 5);
const ECHOES = option('--echoes', 100); // per block; blocks of raw, link and sealed echoes alternate
const BLOCKS = option('--blocks', 8);
const WARMUP = 10;
const BODY = 'The meeting moved to Thursday at ten; bring the printed drafts and the budget sheet. '.repeat(3).slice(0, 200);
const SETUP_TIMEOUT_MS = 60_000;

for (const [what, file] of [['bridge', bridgeBinary], ['discovery server', discoveryBinary], ['chromium', chromiumBinary]]) {
  if (!existsSync(file)) {
    console.error(`links bench: ${what} missing at ${file} (set QUORVANE_BRIDGE / QUORVANE_DISCOVERY / QUORVANE_CHROMIUM)`);
    process.exit(2);
  }
}

const ms = (x) => `${x.toFixed(2)} ms`;
const line = (label, s) => `  ${label.padEnd(44)} p50 ${ms(s.p50).padStart(10)}   p99 ${ms(s.p99).padStart(10)}   mean ${ms(s.mean).padStart(10)}   n=${s.n}`;
function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  return { n: sorted.length, p50: at(50), p99: at(99), mean: sorted.reduce((s, x) => s + x, 0) / sorted.length };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(description, condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${description}`);
    await sleep(20);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** The discovery server on a free loopback port, answering /health. */
async function startDiscovery() {
  const port = await freePort();
  const child = spawn(discoveryBinary, ['--listen', `127.0.0.1:${port}`, '--log-level', 'warn'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk.toString()));
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  };
  cleanups.push(stop);
  await waitUntil(
    'the discovery server',
    async () => {
      if (child.exitCode !== null) throw new Error(`discovery server exited: ${output.join('')}`);
      return fetch(`http://127.0.0.1:${port}/health`).then((r) => r.ok, () => false);
    },
    SETUP_TIMEOUT_MS,
  );
  return { url: `ws://127.0.0.1:${port}` };
}

function ed25519Identity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  return { peerId: Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex'), privateKey };
}

async function bundlePageScript() {
  const bundle = await rolldown({ input: path.join(here, 'linkPage.ts'), platform: 'browser', logLevel: 'warn' });
  const { output } = await bundle.generate({ format: 'iife' });
  await bundle.close();
  return output[0].code;
}

const cleanups = [];
async function cleanUp() {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
}

/** A page at its bridge's origin running the bench script, with the bridge channel open and an identity set up. */
async function openBenchPage(browser, label, script, guests) {
  const dataDir = await makeDataDir(`links-bench-${label}`);
  cleanups.push(() => removeDataDir(dataDir));
  const bridge = await startBridge(dataDir);
  cleanups.push(bridge.stop);
  const context = await browser.newContext();
  cleanups.push(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(SETUP_TIMEOUT_MS);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  const origin = new URL(bridge.url).origin;
  const token = new URL(bridge.url).hash.replace(/^#token=/, '');
  // The document comes from the bridge itself (a fulfilled one would count as a
  // public page, and Chromium then refuses its loopback sockets), the app's own
  // scripts are kept out, and the bench script is put in before anything runs.
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin && url.pathname.startsWith('/assets/')) return route.abort();
    return url.hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
  await page.addInitScript({ content: script });
  await page.exposeFunction('__benchSign', (peerId, nonceHex) => {
    const identity = guests.get(peerId);
    if (!identity) throw new Error(`no guest ${peerId}`);
    return sign(null, Buffer.from(nonceHex, 'hex'), identity.privateKey).toString('hex');
  });
  await page.goto(`${origin}/links-bench`);
  await page.evaluate((t) => window.linkBench.openBridge(t), token);
  const username = `bench-${label}`;
  await page.evaluate(
    ([u]) => window.linkBench.call('setup_identity', { username: u, password: `${u} password`, displayName: u }),
    [username],
  );
  const info = await page.evaluate(() => window.linkBench.call('get_identity_info'));
  const x25519 = await page.evaluate(() => window.linkBench.call('get_x25519_public_key'));
  return { page, label, peerId: info.public_key, x25519, problems };
}

const evaluate = (side, fn, arg) => side.page.evaluate(fn, arg);

async function main() {
  const startedLoad = loadavg();
  console.log(`links bench: ${cpus().length} CPU(s), load average ${startedLoad.map((x) => x.toFixed(1)).join(' / ')} at start`);
  console.log(`  bridge ${bridgeBinary}\n  discovery ${discoveryBinary}\n  chromium ${chromiumBinary}`);

  const script = await bundlePageScript();
  const server = await startDiscovery();
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());

  const guests = new Map();
  const a = await openBenchPage(browser, 'a', script, guests);
  const b = await openBenchPage(browser, 'b', script, guests);
  console.log(`  page A ${a.peerId.slice(0, 12)}…, page B ${b.peerId.slice(0, 12)}… (${a.peerId > b.peerId ? 'A' : 'B'} offers)`);

  // A links to every peer it hears of; B (and later its guests) only to A.
  await evaluate(a, (o) => window.linkBench.startNode(o), { serverUrl: server.url, peerId: a.peerId, displayName: 'bench-a', signer: 'bridge' });
  await waitUntil('page A registered', () => evaluate(a, (id) => window.linkBench.registered(id), a.peerId), SETUP_TIMEOUT_MS);
  await evaluate(b, (o) => window.linkBench.startNode(o), {
    serverUrl: server.url,
    peerId: b.peerId,
    displayName: 'bench-b',
    signer: 'bridge',
    linkOnlyTo: a.peerId,
    echo: true,
  });
  await waitUntil(
    'the A–B link',
    async () => (await evaluate(a, ([id, r]) => window.linkBench.isLinked(id, r), [a.peerId, b.peerId])) && evaluate(b, ([id, r]) => window.linkBench.isLinked(id, r), [b.peerId, a.peerId]),
    SETUP_TIMEOUT_MS,
  );
  const firstSetup = (await evaluate(a, ([id, r]) => window.linkBench.setupTimes(id, r), [a.peerId, [b.peerId]]))[0];

  // The raw baseline pair, signalled from here with complete descriptions.
  const offer = await evaluate(a, () => window.linkBench.rawOffer());
  const answer = await evaluate(b, (o) => window.linkBench.rawAnswer(o), offer);
  await evaluate(a, (s) => window.linkBench.rawFinish(s), answer);

  // ----- round trips, interleaved so that all three see the same load -----
  const probe = await evaluate(a, ([from, to, key, body]) => window.linkBench.sealedRoundTrips(from, to, key, body, 1, 0), [a.peerId, b.peerId, b.x25519, BODY]);
  const length = probe.envelopeLength;
  const raw = [];
  const link = [];
  const sealed = { total: [], seal: [], open: [], transit: [] };
  for (let block = 0; block < BLOCKS; block += 1) {
    const warm = block === 0 ? WARMUP : 0;
    const r = await evaluate(a, ([n, len, w]) => window.linkBench.rawEchoes(len, n, w), [ECHOES, length, warm]);
    const l = await evaluate(a, ([from, to, len, n, w]) => window.linkBench.linkEchoes(from, to, len, n, w), [a.peerId, b.peerId, length, ECHOES, warm]);
    const s = await evaluate(a, ([from, to, key, body, n, w]) => window.linkBench.sealedRoundTrips(from, to, key, body, n, w), [
      a.peerId,
      b.peerId,
      b.x25519,
      BODY,
      ECHOES,
      warm,
    ]);
    raw.push(...r.samples);
    link.push(...l.samples);
    sealed.total.push(...s.samples.total);
    sealed.seal.push(...s.samples.seal);
    sealed.open.push(...s.samples.open);
    sealed.transit.push(...s.samples.transit);
  }

  const rawS = summary(raw);
  const linkS = summary(link);
  const sealedS = summary(sealed.total);
  console.log(`\nEnvelope round trip (page A → B → A, ${BODY.length}-character body, ${length}-character envelope, ${BLOCKS}×${ECHOES} interleaved samples each)`);
  console.log(line('raw data channel echo (baseline)', rawS));
  console.log(line('app link echo, no envelope', linkS));
  console.log(line('sealed chat envelope round trip', sealedS));
  console.log(line('  of which encrypt_for_peer (bridge call)', summary(sealed.seal)));
  console.log(line('  of which decrypt_from_peer (bridge call)', summary(sealed.open)));
  console.log(line('  of which send → echo dispatched on A', summary(sealed.transit)));
  console.log(`  ratio sealed / raw: p50 ${(sealedS.p50 / rawS.p50).toFixed(2)}×, p99 ${(sealedS.p99 / rawS.p99).toFixed(2)}×`);
  console.log(`  ratio app link / raw: p50 ${(linkS.p50 / rawS.p50).toFixed(2)}×, p99 ${(linkS.p99 / rawS.p99).toFixed(2)}×`);
  console.log(`  goal p50 ≤ 5 ms with sealing: ${sealedS.p50 <= 5 ? 'met' : 'NOT met'} (${ms(sealedS.p50)})`);

  // ----- link set-up: guests join, page A (already registered) hears peer-joined and links -----
  async function setupRound(count) {
    const identities = Array.from({ length: count }, ed25519Identity);
    for (const identity of identities) guests.set(identity.peerId, identity);
    const ids = identities.map((i) => i.peerId);
    await evaluate(b, ([list, url, hub]) => {
      for (const id of list) window.linkBench.startNode({ serverUrl: url, peerId: id, displayName: `guest-${id.slice(0, 6)}`, signer: 'node', linkOnlyTo: hub });
    }, [ids, server.url, a.peerId]);
    let times = [];
    try {
      await waitUntil(
        `${count} guest link(s) open on page A`,
        async () => {
          times = await evaluate(a, ([id, list]) => window.linkBench.setupTimes(id, list), [a.peerId, ids]);
          return times.every((t) => t !== null);
        },
        SETUP_TIMEOUT_MS,
      );
    } catch (error) {
      console.log(`  round of ${count}: ${error.message}; ${times.filter((t) => t !== null).length} opened`);
    }
    await evaluate(b, (list) => list.forEach((id) => window.linkBench.stopNode(id)), ids);
    // A drops each guest's link on its peer-left: wait until only B's remains.
    await waitUntil('page A back to one link', async () => (await evaluate(a, (id) => window.linkBench.linkCount(id), a.peerId)) === 1, SETUP_TIMEOUT_MS);
    for (const id of ids) guests.delete(id);
    return { times: times.filter((t) => t !== null), offersByA: ids.filter((id) => a.peerId >= id).length, missing: times.filter((t) => t === null).length };
  }

  const setups = {};
  for (const [count, rounds] of [[1, ROUNDS_ONE], [10, ROUNDS_TEN]]) {
    const times = [];
    let offersByA = 0;
    let missing = 0;
    for (let round = 0; round < rounds; round += 1) {
      const result = await setupRound(count);
      times.push(...result.times);
      offersByA += result.offersByA;
      missing += result.missing;
    }
    setups[count] = { s: summary(times), offersByA, total: count * rounds, missing };
  }
  console.log(`\nLink set-up, peer-joined on page A → data channel open on page A (guest identities in page B, loopback, no ICE servers)`);
  console.log(`  first A–B link at start: ${firstSetup === null ? 'n/a' : ms(firstSetup)}`);
  for (const count of [1, 10]) {
    const { s, offersByA, total, missing } = setups[count];
    console.log(line(`${count} peer${count > 1 ? 's' : ''} joining at once`, s));
    console.log(`    (${offersByA}/${total} links offered by A, the rest by the guest; ${missing} did not open in ${SETUP_TIMEOUT_MS / 1000} s)`);
  }

  const endLoad = loadavg();
  console.log(`\nload average at end ${endLoad.map((x) => x.toFixed(1)).join(' / ')} on ${cpus().length} CPU(s): absolute times on a loaded machine; compare the ratios`);
  const problems = [...a.problems, ...b.problems];
  if (problems.length > 0) console.log(`page errors:\n  ${problems.slice(0, 20).join('\n  ')}`);
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  console.error(`links bench failed: ${error.stack ?? error}`);
} finally {
  await cleanUp();
}

if (!failed && !process.argv.includes('--no-dispatch')) {
  console.log('\nDispatch cost per envelope (bench/links/dispatch.bench.ts, Node, vitest bench)');
  const run = spawnSync('npx', ['vitest', 'bench', '--run', '--config', '../bench/links/vitest.config.mjs'], { cwd: frontendDir, stdio: 'inherit' });
  failed = run.status !== 0;
}
process.exit(failed ? 1 : 0);
