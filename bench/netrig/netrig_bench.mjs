// Figures on the network rig (tests/netrig): link set-up per NAT kind beside
// loopback, the sealed message round trip on the impaired relayed path against
// a bare data-channel echo between the same two pages, and bare data-channel
// throughput direct (cone) and relayed (symmetric). A benchmark, not a test:
// it prints figures and ratios and never fails on a time. Needs root.
//   node bench/netrig/netrig_bench.mjs [--links 10] [--round-trips 20] [--seconds 3] [--rounds 3]
import { Rig, waitFor } from '../../tests/netrig/rig.mjs';
import { arriveInOrder, byId, stopRig, startRig } from '../../tests/netrig/rigHelpers.mjs';
import { arrive, hook, leave, openConversation, send, waitLinked } from '../../tests/netrig/rigClients.mjs';

const option = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const LINKS = option('links', 10);
const ROUND_TRIPS = option('round-trips', 20);
const SECONDS = option('seconds', 3);

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;
const summary = (values) => `p50 ${ms(quantile(values, 0.5))}, p95 ${ms(quantile(values, 0.95))} (n=${values.length})`;
const lineTime = (line) => Number(line.split(' ', 1)[0]);

/**
 * Set-up times of `count` links: the smaller id leaves and comes back; the
 * greater one is told by the server (peer-joined) and offers. From its
 * "offering a link" line to its "data channel open" line, as the page logged them.
 */
async function linkSetups(greater, smaller, count) {
  const times = [];
  for (let i = 0; i < count; i += 1) {
    await leave(smaller);
    await waitLinked(greater, smaller.peerId, false, 15_000);
    const from = greater.lines.length;
    await arrive(smaller);
    await waitLinked(greater, smaller.peerId, true, 45_000);
    const fresh = greater.lines.slice(from);
    const offered = fresh.find((l) => l.includes(`offering a link to ${smaller.peerId.slice(0, 8)}`));
    const opened = fresh.find((l) => l.includes(`data channel open with ${smaller.peerId.slice(0, 8)}`));
    if (offered && opened) times.push(lineTime(opened) - lineTime(offered));
  }
  return times;
}

/** A plain RTCPeerConnection pair between the two pages (signalled by this script): the raw baseline. */
async function barePair(a, b, iceServers) {
  const setUp = (page, role) =>
    page.evaluate(
      async ([servers, who]) => {
        const pc = new RTCPeerConnection({ iceServers: servers });
        const state = { pc, channel: null, received: 0, bytes: 0, echoes: new Map() };
        window.__bare = state;
        const gathered = () =>
          new Promise((resolve) => {
            if (pc.iceGatheringState === 'complete') resolve();
            pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
          });
        const wire = (channel) => {
          state.channel = channel;
          channel.binaryType = 'arraybuffer';
          channel.onmessage = (event) => {
            if (typeof event.data === 'string' && event.data.startsWith('ping ')) channel.send(`pong ${event.data.slice(5)}`);
            else if (typeof event.data === 'string' && event.data.startsWith('pong ')) state.echoes.get(event.data.slice(5))?.();
            else {
              state.received += 1;
              state.bytes += event.data.byteLength ?? event.data.length;
              state.lastAt = performance.now();
              state.firstAt ??= state.lastAt;
            }
          };
        };
        if (who === 'offer') {
          wire(pc.createDataChannel('bench', { ordered: true }));
          await pc.setLocalDescription(await pc.createOffer());
        } else {
          pc.ondatachannel = (event) => wire(event.channel);
        }
        window.__bareGathered = gathered;
        if (who === 'offer') {
          await gathered();
          return pc.localDescription.sdp;
        }
        return null;
      },
      [iceServers, role],
    );
  const offer = await setUp(a.page, 'offer');
  await setUp(b.page, 'answer');
  const answer = await b.page.evaluate(async (sdp) => {
    const { pc } = window.__bare;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await window.__bareGathered();
    return pc.localDescription.sdp;
  }, offer);
  await a.page.evaluate((sdp) => window.__bare.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
  await waitFor('the bare channel to open', () => a.page.evaluate(() => window.__bare.channel?.readyState === 'open'), 30_000);
  return {
    async echo() {
      return a.page.evaluate(
        () =>
          new Promise((resolve) => {
            const id = Math.random().toString(36).slice(2);
            const t0 = performance.now();
            window.__bare.echoes.set(id, () => resolve(performance.now() - t0));
            window.__bare.channel.send(`ping ${id}`);
          }),
      );
    },
    /** Sends 16 KiB messages for `seconds`, never more than 256 KiB buffered; bytes per second as B received them. */
    async throughput(seconds) {
      await b.page.evaluate(() => Object.assign(window.__bare, { received: 0, bytes: 0, firstAt: undefined, lastAt: undefined }));
      const sent = await a.page.evaluate(
        (secs) =>
          new Promise((resolve) => {
            const channel = window.__bare.channel;
            const block = new Uint8Array(16 * 1024);
            const end = performance.now() + secs * 1000;
            let count = 0;
            channel.bufferedAmountLowThreshold = 64 * 1024;
            const pump = () => {
              while (channel.bufferedAmount < 256 * 1024 && performance.now() < end) {
                channel.send(block);
                count += 1;
              }
              if (performance.now() >= end) resolve(count);
            };
            channel.onbufferedamountlow = pump;
            pump();
          }),
        seconds,
      );
      await waitFor('the receiver to take every block', () => b.page.evaluate((n) => window.__bare.received >= n, sent), 60_000);
      const got = await b.page.evaluate(() => ({ bytes: window.__bare.bytes, span: window.__bare.lastAt - window.__bare.firstAt }));
      return (got.bytes / got.span) * 1000;
    },
    close: () => Promise.all([a.page.evaluate(() => window.__bare.pc.close()), b.page.evaluate(() => window.__bare.pc.close())]),
  };
}

/** Sealed round trips: Enter in A's composer to A's row showing "Delivered to peer", timed in A's page. */
async function sealedRoundTrips(a, b, count) {
  await openConversation(a, b.peerId);
  await openConversation(b, a.peerId);
  await a.page.evaluate(() => {
    window.__rt = { samples: [], pending: null };
    const box = document.querySelector('textarea');
    box.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') window.__rt.pending = { at: performance.now(), seen: new Set(document.querySelectorAll('[data-testid="message"]')) };
    }, true);
    new MutationObserver(() => {
      const p = window.__rt.pending;
      if (!p) return;
      for (const mark of document.querySelectorAll('[data-testid="message"] [data-testid="status"][title="Delivered to peer"], [data-testid="message"] [data-testid="status"][title="Read by recipient"]')) {
        const row = mark.closest('[data-testid="message"]');
        if (!p.seen.has(row)) {
          window.__rt.samples.push(performance.now() - p.at);
          window.__rt.pending = null;
          return;
        }
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  for (let i = 0; i < count; i += 1) {
    await send(a, `round trip ${i}`);
    await waitFor('the delivered mark', () => a.page.evaluate((n) => window.__rt.samples.length > n, i), 30_000);
  }
  return a.page.evaluate(() => window.__rt.samples);
}

const ROUNDS = option('rounds', 3);

async function main() {
  const parts = await startRig({ nat: 'cone' });
  try {
    const { rig, alice, bob } = parts;
    const { greater, smaller } = byId(alice, bob);
    for (const kind of ['cone', 'symmetric']) {
      rig.setNat(kind);
      await arriveInOrder(alice, bob);
      console.log(`link set-up, ${kind} NATs: ${summary(await linkSetups(greater, smaller, LINKS))}`);
    }

    // Throughput rounds alternate direct and relayed, so both see the same load of the machine.
    const rates = { cone: [], symmetric: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const kind of ['cone', 'symmetric']) {
        rig.setNat(kind);
        const bare = await barePair(alice, bob, await hook(alice, 'iceServers'));
        rates[kind].push(await bare.throughput(SECONDS));
        await bare.close();
      }
    }
    const mbps = (values) => `median ${(quantile(values, 0.5) / 1e6).toFixed(1)} MB/s (rounds: ${values.map((v) => (v / 1e6).toFixed(1)).join(', ')})`;
    console.log(`bare data-channel throughput, direct (cone): ${mbps(rates.cone)}`);
    console.log(`bare data-channel throughput, relayed (symmetric): ${mbps(rates.symmetric)}`);
    console.log(`  ratio relayed / direct, medians: ${(quantile(rates.symmetric, 0.5) / quantile(rates.cone, 0.5)).toFixed(2)}×`);

    // The impaired relayed path: the app's sealed round trip beside a bare echo on the same two pages.
    rig.setNat('symmetric');
    await rig.setDelay(40, 10);
    rig.setLoss(2);
    await arriveInOrder(alice, bob);
    const bare = await barePair(alice, bob, await hook(alice, 'iceServers'));
    const echoes = [];
    for (let i = 0; i < ROUND_TRIPS; i += 1) echoes.push(await bare.echo());
    const sealed = await sealedRoundTrips(alice, bob, ROUND_TRIPS);
    console.log(`impaired relayed path (40 ± 10 ms each way, 2 % loss): bare echo ${summary(echoes)}`);
    console.log(`impaired relayed path: sealed message to "Delivered to peer" ${summary(sealed)}`);
    console.log(`  ratio sealed / bare echo, p50: ${(quantile(sealed, 0.5) / quantile(echoes, 0.5)).toFixed(2)}×`);
    rig.setLoss(0);
    await rig.setDelay(0);
    await bare.close();
  } finally {
    await stopRig(parts);
  }

  // Loopback beside them: both clients on the machine's own loopback, no STUN or TURN.
  const loop = new Rig();
  try {
    console.log(`link set-up, loopback: ${summary(await loopbackSetups(loop, LINKS))}`);
  } finally {
    await loop.teardown();
  }
}

/** The same set-up measurement with both clients on the machine's own loopback (as the browser tests run). */
async function loopbackSetups(rig, count) {
  const { openHomeClient, createIdentity } = await import('../../tests/netrig/rigClients.mjs');
  const { DiscoveryServer } = await import('../../frontend/tests/e2e/discoveryServer.mjs');
  const server = new DiscoveryServer(null, { logLevel: 'warn' });
  await server.start();
  const a = await openHomeClient(rig, null, 'loop-a', server.url);
  const b = await openHomeClient(rig, null, 'loop-b', server.url);
  try {
    await Promise.all([createIdentity(a), createIdentity(b)]);
    await hook(a, 'addContact', b.peerId, 'b');
    await hook(b, 'addContact', a.peerId, 'a');
    const { greater, smaller } = byId(a, b);
    await Promise.all([waitLinked(a, b.peerId), waitLinked(b, a.peerId)]);
    return await linkSetups(greater, smaller, count);
  } finally {
    await a.close();
    await b.close();
    await server.stop();
  }
}

await main();
