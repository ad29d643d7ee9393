#!/usr/bin/env node
// Group figures on the native path: a Chromium page (Debian's chromium through
// playwright-core) served by a real quorvane-bridge over a fresh data
// directory, running bench/groups/groupsNativePage.ts (the group store, group
// operations, message store, receipt sender and peer key map, bundled from the
// front end's modules). Every native command goes through the bridge; the 49
// other members of the 50-member group are in-memory links.
//
//   node bench/groups/groups_native_bench.mjs [--messages 200] [--removals 20] [--exchanges 2000] [--raw-verify 20000]
//
// Binaries: QUORVANE_BRIDGE (default build/bin/quorvane-bridge), QUORVANE_CHROMIUM
// (default /usr/bin/chromium); RAW_VERIFY names the compiled raw_verify.c (run.sh builds it).
//
// Figures:
//  - sendGroupMessage to last send (p50/p99), with the group seals per message;
//  - removal rekey: removeGroupMember until it resolved (new key sealed at
//    rest, removal notice, 48 invitations each sealed for its member);
//  - key exchanges verified and pinned through the bridge per second, against
//    the bridge's verify alone and libsodium's raw verify rate (raw_verify.c).
import { spawnSync } from 'node:child_process';
import { generateKeyPairSync, sign } from 'node:crypto';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const frontendDir = path.join(repoRoot, 'frontend');
const { bridgeBinary, chromiumBinary, launchBrowser, makeDataDir, removeDataDir, startBridge } = await import(
  pathToFileURL(path.join(frontendDir, 'tests/e2e/harness.mjs')).href
);
const { rolldown } = await import(pathToFileURL(createRequire(path.join(frontendDir, 'package.json')).resolve('rolldown')).href);

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const MESSAGES = option('--messages', 200);
const REMOVALS = option('--removals', 20);
const EXCHANGES = option('--exchanges', 2000);
const RAW_VERIFIES = option('--raw-verify', 20000);
const MEMBERS = 49;
const TEXT = 'The meeting moved to Thursday at ten; bring the printed drafts and the budget sheet.';

for (const [what, file] of [['bridge', bridgeBinary], ['chromium', chromiumBinary]]) {
  if (!existsSync(file)) {
    console.error(`groups native bench: ${what} missing at ${file} (set QUORVANE_BRIDGE / QUORVANE_CHROMIUM)`);
    process.exit(2);
  }
}

const ms = (x) => `${x.toFixed(2)} ms`;
const line = (label, s) =>
  `  ${label.padEnd(46)} p50 ${ms(s.p50).padStart(10)}   p99 ${ms(s.p99).padStart(10)}   mean ${ms(s.mean).padStart(10)}   n=${s.n}`;

/** An identity as a peer has it: Ed25519 peer id, X25519 key, and the key exchange's signature. */
function peer() {
  const ed = generateKeyPairSync('ed25519');
  const x = generateKeyPairSync('x25519');
  const peerId = Buffer.from(ed.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  const x25519 = Buffer.from(x.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  const signature = sign(null, Buffer.from(x25519, 'hex'), ed.privateKey).toString('hex');
  return { peerId, x25519PublicKey: x25519, signature };
}

async function bundlePageScript() {
  const bundle = await rolldown({ input: path.join(here, 'groupsNativePage.ts'), platform: 'browser', logLevel: 'warn' });
  const { output } = await bundle.generate({ format: 'iife' });
  await bundle.close();
  return output[0].code;
}

function rawVerify() {
  const binary = process.env.RAW_VERIFY;
  if (!binary || !existsSync(binary)) return null;
  const run = spawnSync(binary, [String(RAW_VERIFIES)], { encoding: 'utf8' });
  const match = /^raw_verify (\d+) ([\d.]+) (\d+)/.exec(run.stdout ?? '');
  return match ? { count: Number(match[1]), seconds: Number(match[2]), perSecond: Number(match[3]) } : null;
}

const cleanups = [];

async function main() {
  console.log(`groups native bench: ${cpus().length} CPU(s), load average ${loadavg().map((x) => x.toFixed(2)).join(' / ')} at start`);
  console.log(`  bridge ${bridgeBinary}\n  chromium ${chromiumBinary}`);
  const script = await bundlePageScript();
  const dataDir = await makeDataDir('groups-bench');
  cleanups.push(() => removeDataDir(dataDir));
  const bridge = await startBridge(dataDir);
  cleanups.push(bridge.stop);
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(120_000);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  const origin = new URL(bridge.url).origin;
  const token = new URL(bridge.url).hash.replace(/^#token=/, '');
  // The document comes from the bridge (its origin is the one the channel accepts); the app's own scripts stay out.
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin && url.pathname.startsWith('/assets/')) return route.abort();
    return url.hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
  await page.addInitScript({ content: script });
  await page.goto(`${origin}/groups-bench`);
  await page.evaluate((t) => window.groupBench.openBridge(t), token);
  await page.evaluate(() => window.groupBench.call('setup_identity', { username: 'bench-groups', password: 'bench-groups password', displayName: 'bench' }));
  const me = (await page.evaluate(() => window.groupBench.call('get_identity_info'))).public_key;

  const members = Object.fromEntries(Array.from({ length: MEMBERS }, () => peer()).map((p) => [p.peerId, p.x25519PublicKey]));
  await page.evaluate((o) => window.groupBench.setup(o), { me, displayName: 'bench', members });

  // ----- fan-out -----
  const created = await page.evaluate(() => window.groupBench.createGroup('fan-out'));
  console.log(`\nGroup of 50 (49 in-memory links), every native command through the bridge; group made by createGroup in ${ms(created.ms)} (${created.sends} invitations, ${created.seals} sealed)`);
  const fans = {};
  for (const spaced of [true, false]) {
    fans[spaced] = await page.evaluate(([id, n, text, sp]) => window.groupBench.fanOut(id, n, 10, text, sp), [created.id, MESSAGES, TEXT, spaced]);
  }
  const fan = fans[true];
  const key = await page.evaluate(() => window.groupBench.call('generate_group_key'));
  const sealTrip = await page.evaluate(([k, text]) => window.groupBench.roundTrips('encrypt_group_message', { keyHex: k, plaintext: text }, 100), [key, TEXT]);
  const writeTrip = await page.evaluate((id) => window.groupBench.addMessageRoundTrips(id, 100), created.id);
  console.log(line('sendGroupMessage → last of 49 sends', fan.toLast));
  console.log(line('  back to back (no wait for the last write)', fans[false].toLast));
  console.log(line('baseline: encrypt_group_message round trip', sealTrip));
  console.log(line('baseline: db_add_message round trip', writeTrip));
  console.log(`  (each message starts once the previous one's database write was answered; back to back, the seal waits behind that write)`);
  console.log(`  ratio send / seal round trip: p50 ${(fan.toLast.p50 / sealTrip.p50).toFixed(2)}×, p99 ${(fan.toLast.p99 / sealTrip.p99).toFixed(2)}×`);
  console.log(`  group seals per message: ${fan.sealsPerMessage.toFixed(2)} (encrypt_group_message calls / messages); incomplete fan-outs: ${fan.incomplete + fans[false].incomplete}`);
  console.log(`  goal p99 < 50 ms: ${fan.toLast.p99 < 50 ? 'met' : 'NOT met'} (${ms(fan.toLast.p99)}); one seal per message: ${fan.sealsPerMessage === 1 ? 'yes' : 'NO'}`);

  // ----- removal rekey -----
  const rem = await page.evaluate((n) => window.groupBench.removals(n, 2), REMOVALS);
  console.log(`\nRemoval rekey (removeGroupMember in a fresh 50-member group, ${rem.rounds} rounds after 2 unmeasured)`);
  console.log(line('removeGroupMember → resolved', rem.times));
  console.log(`  per removal: ${rem.perRound.keys} new key, ${rem.perRound.seals} invitations sealed for their member, ${rem.perRound.sends} sends (removal notice + invitations)`);
  console.log(`  goal < 1 s: ${rem.times.max < 1000 ? 'met' : 'NOT met'} (worst ${ms(rem.times.max)})`);

  // ----- key exchanges -----
  const exchanges = Array.from({ length: EXCHANGES }, () => peer());
  const verifyFloor = await page.evaluate((list) => window.groupBench.verifyOnly(list), exchanges.slice(0, Math.min(EXCHANGES, 1000)).map((e) => ({ ...e })));
  const kx = await page.evaluate((list) => window.groupBench.keyExchanges(list), exchanges);
  const raw = rawVerify();
  const rate = (EXCHANGES / kx.ms) * 1000;
  const floorRate = (Math.min(EXCHANGES, 1000) / verifyFloor.ms) * 1000;
  console.log(`\nKey exchanges verified and pinned through the bridge (${EXCHANGES} distinct peers handed in at once to the peer key map)`);
  console.log(`  verified and pinned: ${rate.toFixed(0)}/s (${ms(kx.ms)} for ${EXCHANGES}; ${kx.usable} keys in use; bridge calls ${JSON.stringify(kx.calls)})`);
  console.log(`  verify_key_exchange alone through the bridge: ${floorRate.toFixed(0)}/s (${verifyFloor.valid} valid)`);
  if (raw) {
    console.log(`  libsodium raw verify (one thread, raw_verify.c): ${raw.perSecond}/s`);
    console.log(`  ratio pinned / raw: ${(rate / raw.perSecond).toFixed(2)}; bridge verify / raw: ${(floorRate / raw.perSecond).toFixed(2)}`);
  } else {
    console.log('  libsodium raw verify: not measured (RAW_VERIFY not set; run.sh compiles raw_verify.c)');
  }
  console.log(`  goal ≥ 1 000/s: ${rate >= 1000 ? 'met' : 'NOT met'}`);

  console.log(`\nload average at end ${loadavg().map((x) => x.toFixed(2)).join(' / ')} on ${cpus().length} CPU(s)`);
  if (problems.length > 0) console.log(`page errors:\n  ${problems.slice(0, 20).join('\n  ')}`);
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  console.error(`groups native bench failed: ${error.stack ?? error}`);
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
}
process.exit(failed ? 1 : 0);
