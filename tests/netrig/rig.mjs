// A test network of Linux network namespaces: an "internet" holding the
// discovery server and coturn, and two homes, each behind a NAT router of its
// own. Every address is from the documentation ranges; no namespace has a
// route to the machine's own network. The rig is built and torn down by the
// test (as root); `teardown()` ends every process it started (by pid) and
// deletes every namespace, also after a failure or a signal.
//
//   home A (ha)                router A (ra)                  internet (inet)              router B (rb)              home B (hb)
//   eth 203.0.113.2/25 ── lan 203.0.113.1/25                  lo 198.51.100.100 (discovery :9090, coturn :3478)
//                             wan 198.51.100.2/28 ─────────── ta 198.51.100.1/28
//                             wand 198.51.100.34/28 ══ vde ══ tad 198.51.100.33/28
//                                                             tb 198.51.100.17/28 ── wan 198.51.100.18/28
//                                                                                        lan 203.0.113.129/25 ── eth 203.0.113.130/25
//
// Router A has two WAN links: a veth pair, and a pair of taps joined by vde2
// (`vde_switch --hub` on router A's tap, `wirefilter` to the internet's tap)
// whose delay is set at run time through wirefilter's management socket (this
// kernel has no netem). `setDelay` moves router A's default route onto the
// delayed link and back (its public address changes with it: links made
// before then no longer work). Router B's WAN is a veth pair. NAT kinds, loss
// and partitions are nftables rules, replaced at run time.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const INTERNET = {
  services: '198.51.100.100',
  toA: '198.51.100.1',
  routerA: '198.51.100.2',
  toB: '198.51.100.17',
  routerB: '198.51.100.18',
  /** Router A's second, delayed link. */
  toADelayed: '198.51.100.33',
  routerADelayed: '198.51.100.34',
};
export const HOME_A = { router: '203.0.113.1', host: '203.0.113.2', prefix: 25 };
export const HOME_B = { router: '203.0.113.129', host: '203.0.113.130', prefix: 25 };
export const DISCOVERY_PORT = 9090;
export const TURN_PORT = 3478;
/** The ranges the rig uses: the machine must sit on neither. */
const RIG_RANGES = ['198.51.100.', '203.0.113.'];

/** The tools the rig needs, with the Debian package of each. */
export const RIG_TOOLS = {
  ip: 'iproute2',
  nft: 'nftables',
  turnserver: 'coturn',
  vde_switch: 'vde2',
  wirefilter: 'vde2',
};

/** Why the rig cannot run here (not root, a tool missing, the ranges in use), or null. */
export function rigUnavailable() {
  if (process.getuid?.() !== 0) return 'the network rig needs root (network namespaces)';
  const missing = Object.entries(RIG_TOOLS).filter(([tool]) => !onPath(tool));
  if (missing.length > 0) return `missing ${missing.map(([t, p]) => `${t} (Debian ${p})`).join(', ')}`;
  const addresses = execFileSync('ip', ['-o', 'addr', 'show']).toString();
  const used = RIG_RANGES.filter((range) => addresses.includes(` ${range}`));
  if (used.length > 0) return `this machine already uses ${used.join(', ')}`;
  return null;
}

function onPath(tool) {
  return (process.env.PATH ?? '').split(':').some((dir) => existsSync(path.join(dir, tool)));
}

const live = new Set();
let exitHooked = false;
/** Last resort: a test process that ends (normally or by a signal) tears down what it built. */
function hookExit() {
  if (exitHooked) return;
  exitHooked = true;
  process.on('exit', () => {
    for (const rig of live) rig.teardownSync();
  });
  for (const [signal, number] of [
    ['SIGINT', 2],
    ['SIGTERM', 15],
    ['SIGHUP', 1],
  ]) {
    process.once(signal, () => {
      for (const rig of live) rig.teardownSync();
      process.exit(128 + number);
    });
  }
}

export class Rig {
  /** @param {{ turnSecret?: string }} options */
  constructor(options = {}) {
    // A prefix of our own per run, so several runs (or a leftover) never meet.
    this.prefix = `qn${process.pid.toString(36)}${randomBytes(2).toString('hex')}`;
    this.ns = {
      inet: `${this.prefix}-inet`,
      ra: `${this.prefix}-ra`,
      rb: `${this.prefix}-rb`,
      ha: `${this.prefix}-ha`,
      hb: `${this.prefix}-hb`,
    };
    this.dir = mkdtempSync(path.join(tmpdir(), `${this.prefix}-`));
    this.turnSecret = options.turnSecret ?? randomBytes(16).toString('hex');
    /** Children we spawned, by pid. */
    this.children = new Map();
    /** Daemons that forked away, by their pid file. */
    this.pidFiles = [];
    this.made = [];
    this.nat = null;
  }

  /** Builds the namespaces, links, routes and NAT (port-restricted cone to begin with), then starts coturn. */
  async build() {
    hookExit();
    live.add(this);
    for (const name of Object.values(this.ns)) {
      this.ip('netns', 'add', name);
      this.made.push(name);
      this.ip('-n', name, 'link', 'set', 'lo', 'up');
      this.sysctl(name, 'net/ipv6/conf/all/disable_ipv6', '1');
      this.sysctl(name, 'net/ipv6/conf/default/disable_ipv6', '1');
    }
    const { inet, ra, rb, ha, hb } = this.ns;
    this.ip('-n', inet, 'addr', 'add', `${INTERNET.services}/32`, 'dev', 'lo');
    for (const name of [inet, ra, rb]) this.sysctl(name, 'net/ipv4/ip_forward', '1');

    // Home A ── router A, home B ── router B: veth pairs.
    this.veth(ha, 'eth', ra, 'lan');
    this.veth(hb, 'eth', rb, 'lan');
    this.addr(ha, 'eth', `${HOME_A.host}/${HOME_A.prefix}`);
    this.addr(ra, 'lan', `${HOME_A.router}/${HOME_A.prefix}`);
    this.addr(hb, 'eth', `${HOME_B.host}/${HOME_B.prefix}`);
    this.addr(rb, 'lan', `${HOME_B.router}/${HOME_B.prefix}`);
    this.ip('-n', ha, 'route', 'add', 'default', 'via', HOME_A.router);
    this.ip('-n', hb, 'route', 'add', 'default', 'via', HOME_B.router);

    // Router A ── internet: a veth pair, and beside it two taps joined by vde2 (the delayed link).
    this.veth(ra, 'wan', inet, 'ta');
    this.addr(ra, 'wan', `${INTERNET.routerA}/28`);
    this.addr(inet, 'ta', `${INTERNET.toA}/28`);
    this.ip('-n', ra, 'tuntap', 'add', 'dev', 'wand', 'mode', 'tap');
    this.ip('-n', inet, 'tuntap', 'add', 'dev', 'tad', 'mode', 'tap');
    this.addr(ra, 'wand', `${INTERNET.routerADelayed}/28`);
    this.addr(inet, 'tad', `${INTERNET.toADelayed}/28`);
    const switchDir = path.join(this.dir, 'switch-a');
    const switchPid = path.join(this.dir, 'vde_switch.pid');
    this.exec(ra, 'vde_switch', ['--daemon', '--hub', '--sock', switchDir, '--tap', 'wand', '--pidfile', switchPid], { log: 'vde_switch' });
    this.pidFiles.push(switchPid);
    await waitFor('the vde switch', () => existsSync(path.join(switchDir, 'ctl')) || existsSync(switchDir), 5_000);
    this.wirefilterSocket = path.join(this.dir, 'wirefilter.mgmt');
    const wirefilterPid = path.join(this.dir, 'wirefilter.pid');
    this.exec(
      inet,
      'wirefilter',
      ['--daemon', '--pidfile', wirefilterPid, '--mgmt', this.wirefilterSocket, '-v', `${switchDir}:tap://tad`],
      { log: 'wirefilter' },
    );
    this.pidFiles.push(wirefilterPid);
    await waitFor('the wirefilter management socket', () => existsSync(this.wirefilterSocket), 5_000);

    // Router B ── internet: a veth pair.
    this.veth(rb, 'wan', inet, 'tb');
    this.addr(rb, 'wan', `${INTERNET.routerB}/28`);
    this.addr(inet, 'tb', `${INTERNET.toB}/28`);
    this.ip('-n', ra, 'route', 'add', 'default', 'via', INTERNET.toA);
    this.ip('-n', rb, 'route', 'add', 'default', 'via', INTERNET.toB);
    // The internet knows the routers' WAN subnets only: the homes stay behind their NATs.

    this.nft(inet, `table ip rig {
      chain forward { type filter hook forward priority filter; policy accept; }
      chain input { type filter hook input priority filter; policy accept; }
    }`);
    this.setNat('cone');
    await this.startTurn();
    return this;
  }

  /**
   * "cone": masquerade keeping ports (endpoint-independent mapping) with
   * port-dependent filtering, a port-restricted cone. "symmetric": masquerade
   * with fully-random ports (endpoint-dependent mapping). Unasked traffic from
   * the WAN is dropped before conntrack keeps it, so it never takes the port a
   * mapping would use.
   */
  setNat(kind) {
    const flags = kind === 'symmetric' ? ' fully-random' : '';
    for (const router of [this.ns.ra, this.ns.rb]) {
      this.nft(router, `table ip rig {
        chain post { type nat hook postrouting priority srcnat; policy accept; oifname { "wan", "wand" } masquerade${flags}; }
        chain input { type filter hook input priority filter; policy accept; iifname { "wan", "wand" } ct state established,related accept; iifname { "wan", "wand" } drop; }
        chain forward { type filter hook forward priority filter; policy accept; iifname { "wan", "wand" } ct state established,related accept; iifname { "wan", "wand" } drop; }
        chain impair { type filter hook forward priority -10; policy accept; }
      }`);
    }
    // Mappings made under the other kind keep it until they expire: the tests make new links
    // (new local ports) after a change, and those get the new kind.
    this.nat = kind;
    this.lossPercent = 0;
  }

  /** Drops N % of the packets router A forwards, each way. */
  setLoss(percent) {
    this.exec(this.ns.ra, 'nft', ['flush', 'chain', 'ip', 'rig', 'impair']);
    if (percent > 0) this.exec(this.ns.ra, 'nft', ['add', 'rule', 'ip', 'rig', 'impair', 'numgen', 'random', 'mod', '100', '<', String(percent), 'drop']);
    this.lossPercent = percent;
  }

  /**
   * Sends router A's traffic over its delayed link, `ms` ± `jitter` each way
   * (through wirefilter), or with 0 back over its plain link. Router A's
   * public address changes with the link: make new links afterwards.
   */
  async setDelay(ms, jitter = 0) {
    await this.wirefilterCommand(`delay ${ms}${jitter > 0 ? `+${jitter}` : ''}`);
    const [via, dev] = ms > 0 ? [INTERNET.toADelayed, 'wand'] : [INTERNET.toA, 'wan'];
    this.ip('-n', this.ns.ra, 'route', 'replace', 'default', 'via', via, 'dev', dev);
    this.delayMs = ms;
  }

  /**
   * While on, nothing passes between the two homes: neither directly (their
   * routers' WAN addresses) nor through coturn (UDP from the routers to the
   * services address: STUN, TURN and the relayed ports). The discovery
   * server (TCP) still reaches both.
   */
  partition(on) {
    const { inet } = this.ns;
    this.exec(inet, 'nft', ['flush', 'chain', 'ip', 'rig', 'forward']);
    this.exec(inet, 'nft', ['flush', 'chain', 'ip', 'rig', 'input']);
    if (!on) return;
    for (const [from, to] of [
      [INTERNET.routerA, INTERNET.routerB],
      [INTERNET.routerADelayed, INTERNET.routerB],
      [INTERNET.routerB, INTERNET.routerA],
      [INTERNET.routerB, INTERNET.routerADelayed],
    ]) {
      this.exec(inet, 'nft', ['add', 'rule', 'ip', 'rig', 'forward', 'ip', 'saddr', from, 'ip', 'daddr', to, 'drop']);
      this.exec(inet, 'nft', ['add', 'rule', 'ip', 'rig', 'input', 'ip', 'saddr', from, 'ip', 'protocol', 'udp', 'drop']);
    }
  }

  /** coturn in the internet: STUN and TURN on UDP, `use-auth-secret` with the rig's secret. */
  async startTurn() {
    const config = path.join(this.dir, 'turnserver.conf');
    writeFileSync(
      config,
      [
        `listening-ip=${INTERNET.services}`,
        `relay-ip=${INTERNET.services}`,
        `listening-port=${TURN_PORT}`,
        'min-port=49152',
        'max-port=49999',
        'use-auth-secret',
        `static-auth-secret=${this.turnSecret}`,
        'realm=rig.quorvane.test',
        'fingerprint',
        'no-tls',
        'no-dtls',
        'no-tcp-relay',
        'no-cli',
        'no-multicast-peers',
        'simple-log',
        // Sessions are logged with their user names (the tests check the issued credentials were used).
        'verbose',
        'log-file=stdout',
        '',
      ].join('\n'),
    );
    this.turn = this.spawn(this.ns.inet, 'turnserver', ['-c', config, '--pidfile', path.join(this.dir, 'turnserver.pid')], 'coturn');
    await waitFor('coturn listening', () => /(listener opened|Total (UDP|General) servers)/i.test(this.turn.text()), 10_000);
  }

  /**
   * The discovery server in the internet, handing out the rig's STUN and TURN
   * server with REST credentials under `secret` (the rig's own by default).
   */
  async startDiscovery({ port = DISCOVERY_PORT, secret = this.turnSecret, label = `discovery-${port}` } = {}) {
    const secretFile = path.join(this.dir, `${label}.secret`);
    writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
    const url = `ws://${INTERNET.services}:${port}`;
    const args = [
      '--listen', `${INTERNET.services}:${port}`,
      '--stun', `stun:${INTERNET.services}:${TURN_PORT}`,
      '--turn', `turn:${INTERNET.services}:${TURN_PORT}?transport=udp`,
      '--turn-secret-file', secretFile,
      '--log-level', 'info',
    ];
    const child = this.spawn(this.ns.inet, discoveryBinary(), args, label);
    await waitFor(`${label} listening`, () => child.text().includes('"event":"listening"'), 10_000, () => child.exited && child.text());
    return {
      url,
      child,
      stop: () => this.stop(child),
      restart: async () => {
        await this.stop(child, 'SIGKILL');
        return this.startDiscovery({ port, secret, label });
      },
    };
  }

  /** Spawns a long-running program inside a namespace; it is ended by pid at teardown. */
  spawn(ns, program, args, label, env = {}) {
    const child = spawn('ip', ['netns', 'exec', ns, program, ...args], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const output = [];
    const record = { child, label, exited: false, output, text: () => output.join('') };
    child.stdout.on('data', (chunk) => output.push(chunk.toString()));
    child.stderr.on('data', (chunk) => output.push(chunk.toString()));
    child.once('exit', () => {
      record.exited = true;
      this.children.delete(child.pid);
    });
    this.children.set(child.pid, record);
    return record;
  }

  /** Ends one spawned child (SIGTERM, SIGKILL after 5 s) and waits for it. */
  async stop(record, signal = 'SIGTERM') {
    if (record.exited) return;
    const exited = new Promise((resolve) => record.child.once('exit', resolve));
    record.child.kill(signal);
    const timer = setTimeout(() => record.child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  }

  /** A shell script that runs a program inside a home (Playwright launches Chromium through it). */
  wrapper(ns, program) {
    const file = path.join(this.dir, `${ns}-${path.basename(program)}`);
    writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${ns} ${program} "$@"\n`, { mode: 0o755 });
    return file;
  }

  /** Ends everything the rig started and deletes its namespaces. Safe to call twice. */
  async teardown() {
    await Promise.all([...this.children.values()].map((record) => this.stop(record)));
    this.teardownSync();
  }

  teardownSync() {
    for (const record of this.children.values()) {
      try {
        record.child.kill('SIGKILL');
      } catch {
        // already gone
      }
    }
    for (const file of this.pidFiles) killPidFile(file);
    // Whatever still runs inside our namespaces was started by this rig (a browser a test left).
    for (const name of this.made) {
      for (const pid of nsPids(name)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
    for (const name of this.made.splice(0)) {
      try {
        execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' });
      } catch {
        // already deleted
      }
    }
    rmSync(this.dir, { recursive: true, force: true });
    live.delete(this);
  }

  // ----- helpers -----

  ip(...args) {
    execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  }

  exec(ns, program, args, { input, log } = {}) {
    try {
      return execFileSync('ip', ['netns', 'exec', ns, program, ...args], {
        input,
        stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      }).toString();
    } catch (error) {
      throw new Error(`${log ?? program} in ${ns} failed: ${error.stderr?.toString() ?? error.message}`);
    }
  }

  nft(ns, ruleset) {
    // Replaces our table as one transaction: delete it when it exists, then add it anew.
    const table = /table ip (\w+)/.exec(ruleset)[1];
    const exists = this.exec(ns, 'nft', ['list', 'tables']).includes(`table ip ${table}`);
    this.exec(ns, 'nft', ['-f', '-'], { input: `${exists ? `delete table ip ${table}\n` : ''}${ruleset}\n`, log: 'nft' });
  }

  sysctl(ns, key, value) {
    this.exec(ns, 'sh', ['-c', `echo ${value} > /proc/sys/${key}`]);
  }

  veth(nsA, nameA, nsB, nameB) {
    this.ip('link', 'add', nameA, 'netns', nsA, 'type', 'veth', 'peer', 'name', nameB, 'netns', nsB);
    this.ip('-n', nsA, 'link', 'set', nameA, 'up');
    this.ip('-n', nsB, 'link', 'set', nameB, 'up');
  }

  addr(ns, dev, cidr) {
    this.ip('-n', ns, 'addr', 'add', cidr, 'dev', dev);
    this.ip('-n', ns, 'link', 'set', dev, 'up');
  }

  wirefilterCommand(command) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(this.wirefilterSocket);
      let answer = '';
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new Error(`wirefilter did not answer "${command}": ${answer}`));
      }, 5_000);
      socket.on('error', (error) => {
        clearTimeout(timer);
        reject(error);
      });
      socket.on('data', (chunk) => {
        answer += chunk.toString();
        // The banner comes first; the answer to our command ends with a status line "1000 Success".
        if (/\b1000 Success\b/.test(answer)) {
          clearTimeout(timer);
          socket.end();
          resolve(answer);
        } else if (/\b1\d\d\d [A-Za-z]/.test(answer) && !/\b1000\b/.test(answer)) {
          clearTimeout(timer);
          socket.end();
          reject(new Error(`wirefilter refused "${command}": ${answer}`));
        }
      });
      socket.on('connect', () => socket.write(`${command}\n`));
    });
  }
}

function discoveryBinary() {
  return process.env.QUORVANE_DISCOVERY_BIN ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/bin/quorvane-discovery');
}

function killPidFile(file) {
  try {
    const pid = Number.parseInt(readFileSync(file, 'utf8'), 10);
    if (pid > 1) process.kill(pid, 'SIGKILL');
  } catch {
    // no file, or gone already
  }
}

function nsPids(name) {
  try {
    return execFileSync('ip', ['netns', 'pids', name], { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .split(/\s+/)
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls until the condition holds; `failure` may return a text that ends the wait early with it. */
export async function waitFor(description, condition, timeoutMs = 10_000, failure = () => null) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    const failed = await failure();
    if (failed) throw new Error(`${description}: ${failed}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${description}`);
    await sleep(25);
  }
}
