#!/usr/bin/env node
// Call figures end to end: two Chromium pages (Debian's chromium with its
// fake camera and microphone), a bridge each, the real discovery server,
// loopback only. The pages run the whole front end and reach the discovery
// server directly (no test relay in between).
//
//   node bench/calls/calls_bench.mjs [--calls 20] [--toggles 20]
//
// Binaries: QUORVANE_BRIDGE, QUORVANE_DISCOVERY_BIN (default build/bin/...), QUORVANE_CHROMIUM.
//
// Figures:
//  - call set-up: from the caller's `call-offer` leaving its data channel to
//    remote audio and video flowing on both pages (inbound-rtp bytes of both
//    kinds rising), the callee answering at once (a test hook), p50 / p95 /
//    mean over the calls; against it, interleaved round by round, a bare
//    renegotiation adding the same tracks (microphone and camera on both
//    sides) to a plain RTCPeerConnection pair between the same two pages,
//    signalled through the same discovery server (baselinePage.js), from the
//    caller's media obtained to media flowing on both; the ratio of the p50s;
//  - toggles: one call with the camera turned off and on and the screen
//    shared and unshared N times each; the largest count of audio and video
//    m-lines seen on any peer connection, and the captured tracks still live
//    after "End call".
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { existsSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { baselineScript, flowingScript } from './baselinePage.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.resolve(here, '../../frontend/tests/e2e');
const load = (file) => import(pathToFileURL(path.join(e2e, file)).href);
const { bridgeBinary, chromiumBinary, makeDataDir, removeDataDir, startBridge } = await load('harness.mjs');
const { discoveryServer, discoveryBinary, waitUntil, sleep } = await load('discoveryServer.mjs');
const { createIdentity, hook, launchLinkBrowser, waitForPeer, peerRow } = await load('clients.mjs');
const { media, watchMedia } = await load('mediaWatch.mjs');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const CALLS = option('--calls', 20);
const TOGGLES = option('--toggles', 20);
const FLOW_TIMEOUT_MS = 30_000;

for (const [what, file] of [['bridge', bridgeBinary], ['discovery server', discoveryBinary], ['chromium', chromiumBinary]]) {
  if (!existsSync(file)) {
    console.error(`calls bench: ${what} missing at ${file}`);
    process.exit(2);
  }
}

const cleanups = [];
const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { p50: at(0.5), p95: at(0.95), mean: sorted.reduce((a, b) => a + b, 0) / sorted.length };
};
const fmt = ({ p50, p95, mean }) => `p50 ${p50.toFixed(1)} ms  p95 ${p95.toFixed(1)} ms  mean ${mean.toFixed(1)} ms`;

function rawIdentity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  return { peerId: Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex'), privateKey };
}

/** A client page over its own bridge, with the discovery server as its preferred server. */
async function openClient(browser, server, label) {
  const dir = await makeDataDir(`calls-bench-${label}`);
  cleanups.push(() => removeDataDir(dir));
  const bridge = await startBridge(dir);
  cleanups.push(bridge.stop);
  const context = await browser.newContext();
  cleanups.push(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  await page.addInitScript((url) => {
    window.__quorvaneEnableTestHooks = true;
    localStorage.setItem('quorvane:preferred-server', url);
  }, server.url);
  await watchMedia(page);
  return { page, bridge, label, lines };
}

async function startBaseline(client, own, remote, offers, server) {
  await client.page.exposeFunction('__baselineSign', (nonce) => sign(null, Buffer.from(nonce, 'hex'), own.privateKey).toString('hex'));
  await client.page.evaluate(baselineScript, { serverUrl: server.url, peerId: own.peerId, deviceId: randomUUID(), remotePeerId: remote.peerId, offers });
}

const flowing = (client, which) => client.page.evaluate(flowingScript, { which, timeoutMs: FLOW_TIMEOUT_MS });
const callOf = (client) => hook(client.page, 'callState');

async function quiet(alice, bob) {
  // Trailing packets of the round before must not count as this round's media.
  await sleep(400);
  await waitUntil('no call', async () => (await callOf(alice)) === null && (await callOf(bob)) === null);
}

async function appRound(alice, bob) {
  await quiet(alice, bob);
  const sentBefore = (await media(alice.page).callSends()).length;
  const flows = [flowing(alice, 'app'), flowing(bob, 'app')];
  await sleep(30);
  await alice.page.getByRole('button', { name: 'Video call', exact: true }).click();
  const [aliceFlowing, bobFlowing] = await Promise.all(flows);
  const times = await alice.page.evaluate(() => window.__media.callSendTimes());
  const sends = await media(alice.page).callSends();
  if (sends[sentBefore]?.type !== 'call-offer') throw new Error(`expected a call-offer, saw ${JSON.stringify(sends.slice(sentBefore))}`);
  const setUp = Math.max(aliceFlowing, bobFlowing) - times[sentBefore];
  await alice.page.getByRole('button', { name: 'End call', exact: true }).click();
  return setUp;
}

async function baselineRound(alice, bob) {
  await sleep(400);
  const flows = [flowing(alice, 'baseline'), flowing(bob, 'baseline')];
  await sleep(30);
  await bob.page.evaluate(() => window.__baseline.expectCall());
  const start = await alice.page.evaluate(() => window.__baseline.call());
  const [aliceFlowing, bobFlowing] = await Promise.all(flows);
  const setUp = Math.max(aliceFlowing, bobFlowing) - start;
  for (const client of [alice, bob]) await client.page.evaluate(() => window.__baseline.hangUp());
  return setUp;
}

async function toggles(alice, bob) {
  const click = (name) => alice.page.getByRole('button', { name, exact: true }).click();
  await quiet(alice, bob);
  await click('Video call');
  await waitUntil('active', async () => (await callOf(alice))?.state === 'active');
  let most = { audio: 0, video: 0 };
  const note = async () => {
    for (const client of [alice, bob]) {
      for (const lines of await media(client.page).mLines()) {
        if (lines.application === 0) continue;
        most = { audio: Math.max(most.audio, lines.audio), video: Math.max(most.video, lines.video) };
      }
    }
  };
  for (let i = 0; i < TOGGLES; i += 1) {
    await click('Turn off camera');
    await click('Turn on camera');
    await alice.page.getByRole('button', { name: 'Turn off camera', exact: true }).waitFor();
    await click('Share screen');
    await bob.page.getByText('Screen shared').waitFor();
    await click('Stop screen sharing');
    await alice.page.getByRole('button', { name: 'Share screen', exact: true }).waitFor();
    await note();
  }
  await click('End call');
  await waitUntil('the call gone on both', async () => (await callOf(alice)) === null && (await callOf(bob)) === null);
  let live = 0;
  await waitUntil('captures ended', async () => {
    live = 0;
    for (const client of [alice, bob]) live += (await media(client.page).captured()).filter((t) => t.state !== 'ended').length;
    return live === 0;
  }, 5_000).catch(() => {});
  return { most, live };
}

let clients = [];

async function main() {
  const server = discoveryServer();
  cleanups.push(() => server.stop());
  await server.start();
  const browser = await launchLinkBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
  cleanups.push(() => browser.close());
  const alice = await openClient(browser, server, 'alice');
  const bob = await openClient(browser, server, 'bob');
  clients = [alice, bob];
  await createIdentity(alice, 'alice');
  await createIdentity(bob, 'bob');
  await hook(alice.page, 'addContact', bob.peerId, 'bob');
  await hook(bob.page, 'addContact', alice.peerId, 'alice');
  await waitForPeer(alice.page, bob.peerId, { linked: true });
  await waitForPeer(bob.page, alice.peerId, { linked: true });
  await peerRow(alice.page, bob.peerId).getByRole('button').first().click();
  await peerRow(bob.page, alice.peerId).getByRole('button').first().click();
  await hook(bob.page, 'autoAnswerCalls', true);

  const [a, b] = [rawIdentity(), rawIdentity()];
  await startBaseline(alice, a, b, true, server);
  await startBaseline(bob, b, a, false, server);
  await waitUntil('the baseline pair open', async () => (await alice.page.evaluate(() => window.__baseline.isOpen())) && bob.page.evaluate(() => window.__baseline.isOpen()), 30_000);

  // One of each first, not counted: the first m-lines of each connection are made there.
  await appRound(alice, bob);
  await baselineRound(alice, bob);
  const app = [];
  const bare = [];
  for (let i = 0; i < CALLS; i += 1) {
    app.push(await appRound(alice, bob));
    bare.push(await baselineRound(alice, bob));
  }
  const load = () => loadavg().map((v) => v.toFixed(1)).join(' ');
  console.log(`${cpus().length} cores; load average ${load()} (1, 5, 15 min) at the end of the calls`);
  const appStats = stats(app);
  const bareStats = stats(bare);
  console.log(`call set-up (call-offer sent -> audio and video flowing on both pages), ${CALLS} calls:`);
  console.log(`  app call:               ${fmt(appStats)}`);
  console.log(`  bare renegotiation:     ${fmt(bareStats)}`);
  console.log(`  ratio app / bare (p50): ${(appStats.p50 / bareStats.p50).toFixed(2)}   (p95: ${(appStats.p95 / bareStats.p95).toFixed(2)})`);

  const { most, live } = await toggles(alice, bob);
  console.log(`toggles: camera off/on and screen share on/off ${TOGGLES} times each in one video call:`);
  console.log(`  most m-lines on a link: audio ${most.audio}, video ${most.video} (besides the data channel's)`);
  console.log(`  captured tracks still live after "End call": ${live}`);
}

try {
  await main();
} catch (error) {
  // What each page logged last about its links and calls, to see where it stopped.
  for (const client of clients) {
    console.error(`--- ${client.label}'s last webrtc lines`);
    console.error(client.lines.filter((line) => line.startsWith('[webrtc]')).slice(-25).join('\n'));
  }
  throw error;
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
}
