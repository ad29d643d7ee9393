#!/usr/bin/env node
// File-transfer figures end to end: two Chromium pages of the whole front end,
// each over its own quorvane-bridge, data directory and home, the real
// discovery server, loopback only.
//
//   node bench/transfer/transfer_bench.mjs [--mib 200] [--bare-runs 2] [--high 1048576] [--low 131072]
//
// Figures (see README.md):
//  1. a file of --mib MiB from alice to bob: bob's click on "accept" until both
//     cards read "done" (bob's includes writing every slice to disk and the
//     whole-file SHA-256), against the same number of 64 KiB slices as Base64
//     JSON "file-chunk" texts sent bare over a data channel of their own
//     between the same two pages with the same flow control (high and low
//     marks on bufferedAmount), before and after the transfer;
//  2. while bob receives: his page's JS heap (sampled, and after a collection
//     at the end) and his core's resident memory, against their values before;
//  3. SHA-256 of the same file through sha256_file_step (quorvane-call, one
//     process, 8 MiB a call) against sha256sum, best of three each.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { open, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const e2e = path.join(repoRoot, 'frontend/tests/e2e');
const { bridgeBinary } = await import(pathToFileURL(path.join(e2e, 'harness.mjs')).href);
const { discoveryServer, waitUntil } = await import(pathToFileURL(path.join(e2e, 'discoveryServer.mjs')).href);
const { createIdentity, launchLinkBrowser, openClient } = await import(pathToFileURL(path.join(e2e, 'clients.mjs')).href);
const { makeContacts, openConversation, waitLinked } = await import(pathToFileURL(path.join(e2e, 'conversationHelpers.mjs')).href);
const callBinary = process.env.QUORVANE_CALL ?? path.join(path.dirname(bridgeBinary), 'quorvane-call');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const MIB = 1024 * 1024;
const SIZE = option('--mib', 200) * MIB;
const BARE_RUNS = option('--bare-runs', 2);
const HIGH = option('--high', 1_048_576);
const LOW = option('--low', 131_072);
const SLICES = Math.ceil(SIZE / 65_536);
/** A CPU profile of both pages over the transfer: the top functions by own time. */
const PROFILE = process.argv.includes('--profile');
/**
 * Pages in one browser share its network process: one thread of it carries both
 * pages' data-channel packets and both command channels. `--browsers 2` gives
 * each page a browser of its own, as two machines would have.
 */
const BROWSERS = option('--browsers', 1);
const rate = (bytes, ms) => bytes / MIB / (ms / 1000);
const fmt = (n, d = 1) => n.toFixed(d);

async function randomFile(file, size) {
  const handle = await open(file, 'w');
  for (let done = 0; done < size; done += 4 * MIB) await handle.write(randomBytes(Math.min(4 * MIB, size - done)));
  await handle.close();
}

async function rssKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/u.exec(status)[1]);
}

/** A data channel of its own between the two pages, signalled by this process. */
async function bareChannel(a, b) {
  const offer = await a.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.__bare = { pc, channel: pc.createDataChannel('bare', { ordered: true }) };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    return pc.localDescription.toJSON();
  });
  const answer = await b.evaluate(async (remote) => {
    const pc = new RTCPeerConnection();
    window.__bare = { pc, opened: new Promise((resolve) => (pc.ondatachannel = (e) => resolve(e.channel))) };
    await pc.setRemoteDescription(remote);
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    return pc.localDescription.toJSON();
  }, offer);
  await a.evaluate(async (remote) => {
    await window.__bare.pc.setRemoteDescription(remote);
    const { channel } = window.__bare;
    if (channel.readyState !== 'open') await new Promise((resolve) => (channel.onopen = resolve));
  }, answer);
  await b.evaluate(async () => {
    const channel = await window.__bare.opened;
    if (channel.readyState !== 'open') await new Promise((resolve) => (channel.onopen = resolve));
    window.__bare.channel = channel;
  });
}

/** `slices` file-chunk texts of a full 64 KiB slice each, bare, with the transfer's flow control; ms until the last arrived. */
async function bareRun(a, b, slices) {
  await b.evaluate((total) => {
    window.__bare.done = new Promise((resolve) => {
      let count = 0;
      window.__bare.channel.onmessage = (event) => {
        const chunk = JSON.parse(event.data);
        if (chunk.data.length > 0) count += 1;
        if (count === total) resolve();
      };
    });
  }, slices);
  const started = performance.now();
  const sending = a.evaluate(
    async ({ total, high, low }) => {
      const bytes = crypto.getRandomValues(new Uint8Array(65_536));
      let binary = '';
      for (const byte of bytes) binary += String.fromCharCode(byte);
      const data = btoa(binary);
      const { channel } = window.__bare;
      channel.bufferedAmountLowThreshold = low;
      for (let i = 0; i < total; i += 1) {
        if (channel.bufferedAmount > high) await new Promise((resolve) => (channel.onbufferedamountlow = resolve));
        channel.send(JSON.stringify({ type: 'file-chunk', fileId: '01HZX3K9Q2M4N5P6R7S8T9V0WX', chunkIndex: i, totalChunks: total, data }));
      }
    },
    { total: slices, high: HIGH, low: LOW },
  );
  await Promise.all([sending, b.evaluate(() => window.__bare.done)]);
  return performance.now() - started;
}

async function heapUsed(cdp, collect) {
  if (collect) await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

/** SHA-256 through the core's command, 8 MiB a call, in one quorvane-call process: ms and the longest call. */
async function coreHash(file, dataDir) {
  const child = spawn(callBinary, [], { env: { ...process.env, QUORVANE_DATA_DIR: dataDir }, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ask = async (cmd, args) => {
    child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
    return JSON.parse((await lines.next()).value);
  };
  await ask('get_downloads_dir', {});
  const runs = [];
  for (let run = 0; run < 3; run += 1) {
    let longest = 0;
    const started = performance.now();
    for (;;) {
      const at = performance.now();
      const answer = await ask('sha256_file_step', { jobId: `bench${run}`, path: file });
      longest = Math.max(longest, performance.now() - at);
      if (answer.err) throw new Error(answer.err);
      if (answer.ok.done) break;
    }
    runs.push({ ms: performance.now() - started, longest });
  }
  child.stdin.end();
  return runs.sort((x, y) => x.ms - y.ms)[0];
}

function sha256sum(file) {
  const times = [];
  for (let run = 0; run < 3; run += 1) {
    const started = performance.now();
    execFileSync('sha256sum', [file]);
    times.push(performance.now() - started);
  }
  return Math.min(...times);
}

const cleanups = [];
const work = await mkdtemp(path.join(tmpdir(), 'quorvane-bench-transfer-'));
cleanups.push(() => rm(work, { recursive: true, force: true }));
try {
  const homes = { alice: path.join(work, 'alice'), bob: path.join(work, 'bob') };
  for (const home of Object.values(homes)) await mkdir(path.join(home, 'Desktop'), { recursive: true });
  const source = path.join(work, 'payload.bin');
  await randomFile(source, SIZE);

  const browser = await launchLinkBrowser();
  cleanups.push(() => browser.close());
  const bobBrowser = BROWSERS > 1 ? await launchLinkBrowser() : browser;
  if (bobBrowser !== browser) cleanups.push(() => bobBrowser.close());
  const server = discoveryServer();
  await server.start();
  cleanups.push(() => server.stop());
  const inject = (page) =>
    page.addInitScript(() => {
      window.__quorvaneShell = { openFiles: async () => window.__nextDialog ?? [] };
    });
  const alice = await openClient(browser, server, 'alice', cleanups, { home: homes.alice, beforeLoad: inject });
  await createIdentity(alice, 'alice');
  const bob = await openClient(bobBrowser, server, 'bob', cleanups, { home: homes.bob, beforeLoad: inject });
  await createIdentity(bob, 'bob');
  await makeContacts(alice, bob);
  await waitLinked(alice, bob);
  await openConversation(alice, bob.peerId);
  await openConversation(bob, alice.peerId);
  alice.page.setDefaultTimeout(600_000);
  bob.page.setDefaultTimeout(600_000);

  await bareChannel(alice.page, bob.page);
  const bare = [];
  bare.push(await bareRun(alice.page, bob.page, SLICES));

  // The transfer through the front end, with bob's memory sampled meanwhile.
  const cdp = await bob.context.newCDPSession(bob.page);
  await alice.page.evaluate((p) => (window.__nextDialog = [p]), source);
  await alice.page.getByRole('button', { name: 'Attach files' }).click();
  await alice.page.getByRole('button', { name: 'send 1 file' }).click();
  const card = (client) => client.page.getByTestId('file-card').filter({ hasText: 'payload.bin' });
  const accept = card(bob).getByRole('button', { name: 'accept' });
  await accept.waitFor();
  const heapBefore = await heapUsed(cdp, true);
  const rssBefore = await rssKiB(bob.bridge.pid);
  // Slices reach the core through the page's command worker: its heap counts as the page's too.
  // It is read through the browser's own DevTools session, attached to the worker's target.
  const browserCdp = await bobBrowser.newBrowserCDPSession();
  const { targetInfos } = await browserCdp.send('Target.getTargets');
  const bobWorkers = targetInfos.filter((t) => t.type === 'worker' && t.url.includes('commandWorker') && t.url.startsWith(new URL(bob.bridge.url).origin));
  const workerTarget = bobWorkers.at(-1);
  let workerSession = null;
  const replies = new Map();
  let nextMessage = 1;
  if (workerTarget) {
    ({ sessionId: workerSession } = await browserCdp.send('Target.attachToTarget', { targetId: workerTarget.targetId, flatten: false }));
    browserCdp.on('Target.receivedMessageFromTarget', ({ sessionId, message }) => {
      const reply = JSON.parse(message);
      if (sessionId === workerSession && replies.has(reply.id)) replies.get(reply.id)(reply.result);
    });
  }
  const workerHeap = async () => {
    if (!workerSession) return -1;
    const id = nextMessage++;
    const answered = new Promise((resolve) => replies.set(id, resolve));
    await browserCdp.send('Target.sendMessageToTarget', { sessionId: workerSession, message: JSON.stringify({ id, method: 'Runtime.getHeapUsage' }) });
    const result = await answered;
    replies.delete(id);
    return result?.usedSize ?? -1;
  };
  const workerBefore = await workerHeap();
  let workerPeak = workerBefore;
  let heapPeak = heapBefore;
  let rssPeak = rssBefore;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      heapPeak = Math.max(heapPeak, await heapUsed(cdp, false));
      workerPeak = Math.max(workerPeak, await workerHeap());
      rssPeak = Math.max(rssPeak, await rssKiB(bob.bridge.pid));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  const aliceCdp = await alice.context.newCDPSession(alice.page);
  if (PROFILE) for (const session of [cdp, aliceCdp]) await session.send('Profiler.enable').then(() => session.send('Profiler.start'));
  const started = performance.now();
  await accept.click();
  // Polled every 50 ms (the figure's resolution): a locator's wait would rerun on every redraw of the progress bar.
  const doneAt = async (client) => {
    await client.page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid="file-card"]')].some((c) => c.textContent.includes('payload.bin') && c.querySelector('[data-testid="transfer-label"]')?.textContent === 'done'),
      null,
      { polling: 50, timeout: 600_000 },
    );
    return performance.now() - started;
  };
  const [bobMs, aliceMs] = await Promise.all([doneAt(bob), doneAt(alice)]);
  sampling = false;
  await sampler;
  const heapAfter = await heapUsed(cdp, true);
  if (PROFILE) {
    for (const [who, session] of [['bob', cdp], ['alice', aliceCdp]]) {
      const { profile } = await session.send('Profiler.stop');
      const self = new Map();
      const dt = profile.timeDeltas;
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const node = byId.get(id);
        const key = `${node.callFrame.functionName || '(anonymous)'} ${node.callFrame.url.split('/').pop()}:${node.callFrame.lineNumber}`;
        self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
      });
      const total = [...self.values()].reduce((x, y) => x + y, 0);
      console.log(`  ${who}'s page, top own time of ${(total / 1e6).toFixed(1)} s:`);
      for (const [key, us] of [...self].sort((x, y) => y[1] - x[1]).slice(0, 12)) console.log(`    ${(us / 1e3).toFixed(0).padStart(7)} ms  ${key}`);
    }
  }
  const transferMs = Math.max(bobMs, aliceMs);
  await rm(path.join(homes.bob, 'Desktop', 'payload.bin'));

  for (let i = 1; i < BARE_RUNS; i += 1) bare.push(await bareRun(alice.page, bob.page, SLICES));
  const bareMs = bare.reduce((x, y) => x + y, 0) / bare.length;

  const hash = await coreHash(source, path.join(work, 'hash-data'));
  const sumMs = sha256sum(source);

  const mib = SIZE / MIB;
  console.log(`transfer bench: ${mib} MiB, ${SLICES} slices, flow control ${HIGH} / ${LOW} bytes, ${BROWSERS === 1 ? 'one browser' : 'a browser per page'}`);
  console.log(`  bare channel      ${bare.map((ms) => `${fmt(rate(SIZE, ms))} MiB/s`).join(', ')} (mean ${fmt(bareMs / 1000, 2)} s)`);
  console.log(`  transfer          ${fmt(rate(SIZE, transferMs))} MiB/s (accept → done: bob ${fmt(bobMs / 1000, 2)} s, alice ${fmt(aliceMs / 1000, 2)} s)`);
  console.log(`  ratio             ${fmt(bareMs / transferMs, 2)} × the bare channel (goal ≥ 0.8)`);
  console.log(`  bob's JS heap     +${fmt((heapPeak - heapBefore) / MIB)} MiB at the sampled peak, +${fmt((heapAfter - heapBefore) / MIB)} MiB after a collection (goal ≤ 32)`);
  console.log(`  bob's worker heap ${workerBefore < 0 ? 'not readable' : `+${fmt((workerPeak - workerBefore) / MIB)} MiB at the sampled peak (${fmt(workerBefore / MIB)} → ${fmt(workerPeak / MIB)} MiB)`}`);
  console.log(`  bob's core RSS    +${fmt((rssPeak - rssBefore) / 1024)} MiB at the peak (${fmt(rssBefore / 1024)} → ${fmt(rssPeak / 1024)} MiB; goal ≤ 64)`);
  console.log(`  SHA-256           core ${fmt(rate(SIZE, hash.ms))} MiB/s (longest call ${fmt(hash.longest)} ms), sha256sum ${fmt(rate(SIZE, sumMs))} MiB/s: ${fmt(sumMs / hash.ms, 2)} × (goal ≥ 0.8)`);
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
}
