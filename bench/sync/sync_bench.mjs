#!/usr/bin/env node
// Catch-up of a new device end to end: the whole front end in Chromium pages,
// each over its own quorvane-bridge and data directory, the real discovery
// server, loopback only. The old device's history is seeded through
// quorvane-call (sealed as the app stores it).
//
//   node bench/sync/sync_bench.mjs [--messages 100000] [--pushes 20] [--wait-ms 1800000]
//
// Figures:
//  1. catch-up: link open on the new device → its last batch merged (the
//     last message in its store), beside, in the same run, the native export
//     of the same changes (db_get_changes_since pages through quorvane-call),
//     their native import on a fresh data directory (db_apply_changes, in
//     batches of the same size) and the same bytes over a bare data channel
//     between two peer connections of one page: the ratio is to that sum;
//  2. the new page's longest frame during the catch-up;
//  3. its JS heap: the peak during the catch-up and right after it;
//  4. push to shown: Enter in the old device's composer → the row on the new
//     device's screen (200 ms push timer included), p50 and p90.
import { randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';
import { cp } from 'node:fs/promises';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const e2e = path.join(repoRoot, 'frontend/tests/e2e');
const { bridgeBinary, makeDataDir, removeDataDir } = await import(pathToFileURL(path.join(e2e, 'harness.mjs')).href);
const { discoveryServer, waitUntil } = await import(pathToFileURL(path.join(e2e, 'discoveryServer.mjs')).href);
const { launchLinkBrowser, openClient, createIdentity, hook } = await import(pathToFileURL(path.join(e2e, 'clients.mjs')).href);
const { unlock } = await import(pathToFileURL(path.join(e2e, 'conversationHelpers.mjs')).href);
const { fakePeer, makeIdentity, seal, store, ulid } = await import(pathToFileURL(path.join(repoRoot, 'bench/conversations/seed.mjs')).href);
const callBinary = process.env.QUORVANE_CALL ?? path.join(path.dirname(bridgeBinary), 'quorvane-call');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const MESSAGES = option('--messages', 100_000);
const PUSHES = option('--pushes', 20);
const WAIT_MS = option('--wait-ms', 1_800_000);
/** As the responder cuts them: at most 192 KiB of UTF-8 (Chromium's links take 256 KiB). */
const BATCH_BYTES = 192 * 1024 - 256;
const EXPORT_PAGE = 4_000;
const ms = (t) => `${t.toFixed(0)} ms`;
const mib = (b) => `${(b / 1024 / 1024).toFixed(1)} MiB`;

/** One quorvane-call process, asked one line at a time. */
function callSession(dataDir) {
  const child = spawn(callBinary, [], { env: { ...process.env, QUORVANE_DATA_DIR: dataDir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  return {
    async call(cmd, args = {}) {
      const answer = await new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      });
      if ('err' in answer) throw new Error(`${cmd}: ${answer.err}`);
      return answer.ok;
    },
    close: () => new Promise((resolve) => {
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

async function seedOldDevice() {
  const dir = await makeDataDir('sync-bench-old');
  const name = `syncer-${randomBytes(3).toString('hex')}`;
  const identity = await makeIdentity(callBinary, dir, name);
  const peer = fakePeer();
  const start = Date.now() - MESSAGES * 1_000 - 86_400_000;
  const rows = [];
  for (let i = 0; i < MESSAGES; i += 1) {
    const mine = i % 2 === 0;
    rows.push({ id: ulid(start + i * 1_000), mine, text: `message ${i} ${'of the long history '.repeat(1 + (i % 4))}` });
  }
  const bodies = await seal(callBinary, identity, rows.map((r) => ({ peer: peer.peerId, peerKey: peer.x25519, text: r.text })));
  const messages = rows.map((r, i) => ({
    id: r.id,
    senderPeerId: r.mine ? identity.peerId : peer.peerId,
    senderName: r.mine ? name : 'peer',
    recipientPeerId: r.mine ? peer.peerId : identity.peerId,
    body: bodies[i],
    timestamp: start + i * 1_000,
    encrypted: true,
    messageType: 'text',
    replyTo: '',
    expiresAt: 0,
  }));
  const statuses = rows.filter((r) => r.mine).map((r) => [r.id, 3]);
  await store(callBinary, identity, messages, statuses, [[peer.peerId, peer.x25519]]);
  return { dir, name, identity, peer };
}

/** The native export in pages, as the responder reads it; resolves with the changes and the time. */
async function nativeExport(dir) {
  const session = callSession(dir);
  const changes = [];
  const t0 = performance.now();
  let cursor = { sinceVersion: 0 };
  for (;;) {
    const page = await session.call('db_get_changes_since', { peerSiteId: '00'.repeat(16), ...cursor, limit: EXPORT_PAGE });
    for (const c of page) changes.push(c);
    if (page.length < EXPORT_PAGE) break;
    const last = page.at(-1);
    cursor = { sinceVersion: last.dbVersion, afterSeq: last.seq };
  }
  const elapsed = performance.now() - t0;
  await session.close();
  return { changes, elapsed };
}

function batchesOf(changes) {
  const batches = [];
  let batch = [];
  let bytes = 0;
  for (const c of changes) {
    const cost = Buffer.byteLength(JSON.stringify(c)) + 1;
    if (batch.length > 0 && (bytes + cost > BATCH_BYTES || batch.length >= 10_000)) {
      batches.push(batch);
      batch = [];
      bytes = 0;
    }
    batch.push(c);
    bytes += cost;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

async function nativeImport(batches) {
  const dir = await makeDataDir('sync-bench-import');
  const session = callSession(dir);
  await session.call('db_get_site_id');
  const t0 = performance.now();
  for (const changes of batches) await session.call('db_apply_changes', { changes });
  const elapsed = performance.now() - t0;
  await session.close();
  await removeDataDir(dir);
  return elapsed;
}

/** The same bytes in the same message sizes over a bare data channel between two connections of one page. */
async function bareChannel(browser, sizes) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto('about:blank');
  const elapsed = await page.evaluate(async (sizes) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const channel = a.createDataChannel('data', { ordered: true });
    const total = sizes.reduce((x, y) => x + y, 0);
    const received = new Promise((resolve) => {
      b.ondatachannel = ({ channel: inbound }) => {
        let got = 0;
        inbound.onmessage = ({ data }) => {
          got += data.length;
          if (got >= total) resolve(performance.now());
        };
      };
    });
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    await new Promise((resolve) => (channel.onopen = resolve));
    const texts = new Map();
    const text = (n) => texts.get(n) ?? texts.set(n, 'x'.repeat(n)).get(n);
    const t0 = performance.now();
    channel.bufferedAmountLowThreshold = 1 << 20;
    for (const size of sizes) {
      if (channel.bufferedAmount > 4 << 20) await new Promise((resolve) => (channel.onbufferedamountlow = resolve));
      channel.send(text(size));
    }
    return (await received) - t0;
  }, sizes);
  await context.close();
  return elapsed;
}

/** Frame lengths and heap samples, from the page's start. */
function recordFrames() {
  window.__frames = [];
  window.__heap = [];
  let last = performance.now();
  const frame = (now) => {
    window.__frames.push([Date.now(), now - last]);
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  setInterval(() => performance.memory && window.__heap.push([Date.now(), performance.memory.usedJSHeapSize]), 50);
  // The sidebar's line while history comes in, each text it shows with its time.
  window.__syncLine = [];
  const watch = () => {
    const text = document.querySelector('[data-testid="sync-status"]')?.textContent ?? null;
    if (text !== (window.__syncLine.at(-1)?.[1] ?? null)) window.__syncLine.push([Date.now(), text]);
  };
  setInterval(watch, 20);
}

const cleanups = [];
try {
  console.log(`sync benchmark: ${MESSAGES} messages; ${cpus().length} cores, load ${loadavg()[0].toFixed(2)}`);
  const seedStart = performance.now();
  const old = await seedOldDevice();
  cleanups.push(() => removeDataDir(old.dir));
  console.log(`seeded in ${ms(performance.now() - seedStart)}`);

  const copy = await makeDataDir('sync-bench-copy');
  cleanups.push(() => removeDataDir(copy));
  await cp(old.dir, copy, { recursive: true });
  const exported = await nativeExport(copy);
  const batches = batchesOf(exported.changes);
  const bytes = batches.reduce((sum, b) => sum + Buffer.byteLength(JSON.stringify({ type: 'cr-sync-response', v: 1, changes: b, dbVersion: 0 })), 0);
  exported.changes.length = 0;
  const imported = await nativeImport(batches);
  const sizes = batches.map((b) => Buffer.byteLength(JSON.stringify(b)));
  batches.length = 0;

  const browser = await launchLinkBrowser();
  cleanups.push(() => browser.close());
  const channel = await bareChannel(browser, sizes);
  const baseline = exported.elapsed + imported + channel;
  console.log(`baseline: export ${ms(exported.elapsed)} + import ${ms(imported)} + bare channel ${ms(channel)} = ${ms(baseline)}`);
  console.log(`  ${sizes.length} batches, ${mib(bytes)}`);

  const server = discoveryServer();
  cleanups.push(() => server.stop());
  await server.start();
  const stamp = (client) => {
    client.times = [];
    client.page.on('console', (m) => client.times.push([Date.now(), m.text()]));
  };
  const oldClient = await openClient(browser, server, 'sync-old', cleanups, { dataDir: old.dir });
  stamp(oldClient);
  await unlock(oldClient, old.identity.password);
  await hook(oldClient.page, 'addContact', old.peer.peerId, 'peer');
  const short = old.identity.peerId.slice(0, 8);

  const fresh = await openClient(browser, server, 'sync-new', cleanups, { beforeLoad: (page) => page.addInitScript(recordFrames) });
  stamp(fresh);
  // --profile: both pages' JavaScript, by self time, printed once the catch-up ended.
  const profiling = process.argv.includes('--profile')
    ? await Promise.all([fresh, oldClient].map((client) => client.context.newCDPSession(client.page)))
    : null;
  for (const session of profiling ?? []) {
    await session.send('Profiler.enable');
    await session.send('Profiler.start');
  }
  await createIdentity(fresh, old.name, old.identity.password);
  const merged = () => fresh.times.filter(([, t]) => t.includes(`merged `) && t.includes(`from ${short}`));
  // While the line shows, the conversation list is clicked: the time until the conversation opens.
  await fresh.page.locator('[data-testid="sync-status"]').waitFor({ timeout: WAIT_MS });
  let clickToOpen = NaN;
  try {
    const row = fresh.page.locator('[data-testid="conversation"]').first().getByRole('button').first();
    await row.waitFor({ timeout: 10_000 });
    const clickedAt = Date.now();
    await row.click();
    await fresh.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ }).waitFor({ timeout: 60_000 });
    clickToOpen = Date.now() - clickedAt;
  } catch (error) {
    console.log(`  (no conversation to click during the catch-up: ${String(error).split('\n')[0]})`);
  }
  const stillSyncing = await fresh.page.locator('[data-testid="sync-status"]').count();
  // The end: the sidebar's line went (read in the page, so the wait asks nothing of its core), then the count.
  const lineGone = () => fresh.page.evaluate(() => window.__syncLine.length > 1 && window.__syncLine.at(-1)[1] === null);
  const stored = async () => (await hook(fresh.page, 'command', 'db_get_message_ids', { peerId1: old.identity.peerId, peerId2: old.peer.peerId })).length;
  const deadline = Date.now() + WAIT_MS;
  while (!(MESSAGES <= 200 || (await lineGone())) || (await stored()) < MESSAGES) {
    if (Date.now() > deadline) throw new Error('the catch-up did not end in time');
    await new Promise((resolve) => setTimeout(resolve, 1_000));
  }
  for (const [side, session] of (profiling ?? []).map((session, i) => [i === 0 ? 'new' : 'old', session])) {
    const { profile } = await session.send('Profiler.stop');
    const self = new Map();
    const dt = profile.timeDeltas ?? [];
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    (profile.samples ?? []).forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    for (const [key, t] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  profile (${side} device) ${t.toFixed(0)} ms ${key}`);
  }
  const opened = fresh.times.find(([, t]) => t.includes(`data channel open with ${short}`))[0];
  const last = merged().at(-1)[0];
  const catchUp = last - opened;
  const frames = (await fresh.page.evaluate(() => window.__frames)).filter(([t]) => t >= opened && t <= last).map(([, d]) => d);
  const heap = await fresh.page.evaluate(() => window.__heap);
  const during = heap.filter(([t]) => t >= opened && t <= last).map(([, h]) => h);
  const after = heap.find(([t]) => t > last)?.[1] ?? during.at(-1);
  // What stays once the garbage is collected: the store's messages and nothing of the batches.
  const cdp = await fresh.context.newCDPSession(fresh.page);
  await cdp.send('HeapProfiler.collectGarbage');
  const collected = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  const shownMax = fresh.times.filter(([, t]) => t.includes('Syncing history')).length;
  console.log(`catch-up: ${ms(catchUp)} from link open to the last batch merged (${merged().length} batches) = ${(catchUp / baseline).toFixed(2)}x the baseline`);
  console.log(`  longest frame ${ms(Math.max(...frames))}, frames over 100 ms: ${frames.filter((d) => d > 100).length} of ${frames.length}`);
  console.log(`  JS heap: peak ${mib(Math.max(...during))}, right after ${mib(after)} (difference ${mib(Math.max(...during) - after)}), after a collection ${mib(collected)}`);
  void shownMax;
  const lines = (await fresh.page.evaluate(() => window.__syncLine)).filter(([, t]) => t !== null);
  console.log(`  sidebar: ${lines.length} counts shown, "${lines[0]?.[1]}" … "${lines.at(-1)?.[1]}"`);
  console.log(`  a click on the conversation list during the catch-up opened it in ${ms(clickToOpen)}${stillSyncing ? ' (still syncing)' : ''}`);

  // Push to shown: both devices show the conversation; the old one sends.
  await hook(fresh.page, 'addContact', old.peer.peerId, 'peer');
  for (const client of [oldClient, fresh]) {
    await client.page.locator(`[data-testid="conversation"][data-peer-id="${old.peer.peerId}"]`).getByRole("button").first().click();
  }
  await fresh.page.evaluate(() => {
    window.__seen = new Map();
    new MutationObserver(() => {
      for (const row of document.querySelectorAll('[data-testid="message"]')) {
        const id = row.getAttribute('data-message-id');
        if (!window.__seen.has(id)) window.__seen.set(id, Date.now());
      }
    }).observe(document.body, { childList: true, subtree: true });
    for (const row of document.querySelectorAll('[data-testid="message"]')) window.__seen.set(row.getAttribute('data-message-id'), 0);
  });
  const box = oldClient.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ });
  const delays = [];
  for (let i = 0; i < PUSHES; i += 1) {
    await box.fill(`pushed ${i}`);
    const before = await oldClient.page.evaluate(() => [...document.querySelectorAll('[data-testid="message"]')].map((r) => r.getAttribute('data-message-id')));
    const sentAt = await oldClient.page.evaluate(() => Date.now());
    await box.press('Enter');
    let id = null;
    await waitUntil('the row on the old device', async () => {
      const now = await oldClient.page.evaluate(() => [...document.querySelectorAll('[data-testid="message"]')].map((r) => r.getAttribute('data-message-id')));
      id = now.find((x) => !before.includes(x)) ?? null;
      return id !== null;
    }, 10_000);
    await waitUntil('the row on the new device', () => fresh.page.evaluate((x) => window.__seen.has(x), id), 20_000);
    delays.push((await fresh.page.evaluate((x) => window.__seen.get(x), id)) - sentAt);
    // Apart from the next: a push of its own.
    await new Promise((resolve) => setTimeout(resolve, 400));
  }
  delays.sort((a, b) => a - b);
  console.log(`push to shown: p50 ${ms(delays[Math.floor(delays.length / 2)])}, p90 ${ms(delays[Math.floor(delays.length * 0.9)])} over ${delays.length}`);
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
}
