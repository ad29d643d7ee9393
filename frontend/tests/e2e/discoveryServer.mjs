// The real discovery server binary for the integration and browser tests: one
// harness for both. QUORVANE_DISCOVERY_BIN names the binary (default
// build/bin/quorvane-discovery at the repository root).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const discoveryBinary =
  process.env.QUORVANE_DISCOVERY_BIN ?? path.join(repoRoot, 'build/bin/quorvane-discovery');

export const discoveryBinaryExists = existsSync(discoveryBinary);

const SERVER_START_TIMEOUT_MS = 15_000;
const STOP_GRACE_MS = 5_000;
/** Starts tried before the first start gives up on finding a port no other process took. */
const PORT_ATTEMPTS = 3;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls the (possibly async) condition until it holds, failing with the description after the time-out. */
export async function waitUntil(description, condition, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${description}`);
    await sleep(20);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** The server's `/health` answer, `{nodes, peers}`. */
export function getHealth(port) {
  return getLoopbackJson(port, '/health', 1000);
}

/** GET http://127.0.0.1:PORT/PATH, its body read as JSON. */
export function getLoopbackJson(port, pathname, timeoutMs) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: pathname, timeout: timeoutMs }, (response) => {
      let body = '';
      response.on('data', (chunk) => (body += chunk.toString()));
      response.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch (error) {
          reject(error);
        }
      });
    });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(new Error(`${pathname} request timed out`)));
  });
}

/**
 * The real discovery server on 127.0.0.1 and a fixed port, so that it can be
 * stopped (or killed) and started again where its clients expect it.
 */
export class DiscoveryServer {
  #child = null;
  #output = [];
  /** True until the first start that a port was picked for succeeds. */
  #picksPort;

  /**
   * @param port a fixed port, or null: a free one is picked at the first start
   * @param options `pingIntervalMs` (the server's heartbeat period), `logLevel` (default warn),
   *   `publicUrl` (port => the URL the server names itself by on the map), `geo` ({lat, lng}: its position),
   *   `args` (further flags, e.g. a cluster node's)
   */
  constructor(port = null, options = {}) {
    this.port = port ?? null;
    this.#picksPort = this.port === null;
    this.options = options;
  }

  get url() {
    return `ws://127.0.0.1:${this.port}`;
  }

  /** Everything the server wrote to stdout and stderr. */
  get output() {
    return this.#output.join('');
  }

  /**
   * Starts the server and waits until it answers; later starts use the same
   * port. A port it picks is probed free and released before the server binds
   * it: when another process takes it meanwhile, the first start picks anew.
   */
  async start() {
    if (this.port === null) this.port = await freePort();
    for (let attempt = 1; ; attempt += 1) {
      try {
        await this.#startOnce();
        this.#picksPort = false;
        return;
      } catch (error) {
        const mayPickAgain = this.#picksPort && attempt < PORT_ATTEMPTS;
        if (!mayPickAgain || !this.output.includes('Address already in use')) throw error;
        this.port = await freePort();
        this.#output = [];
      }
    }
  }

  async #startOnce() {
    const args = ['--listen', `127.0.0.1:${this.port}`, '--log-level', this.options.logLevel ?? 'warn'];
    if (this.options.pingIntervalMs !== undefined) args.push('--ping-interval-ms', String(this.options.pingIntervalMs));
    // A public name for the map (e.g. ws://node-a.test:PORT, the browser resolving *.test to loopback) and a position.
    if (this.options.publicUrl !== undefined) args.push('--public-url', this.options.publicUrl(this.port));
    if (this.options.geo !== undefined) args.push('--geo', `${this.options.geo.lat},${this.options.geo.lng}`);
    args.push(...(this.options.args ?? []));
    const child = spawn(discoveryBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.#child = child;
    child.stdout.on('data', (chunk) => this.#output.push(chunk.toString()));
    child.stderr.on('data', (chunk) => this.#output.push(chunk.toString()));
    let failure = null;
    child.once('error', (error) => (failure = error));
    await waitUntil(
      `the discovery server on port ${this.port}`,
      async () => {
        if (failure !== null) throw new Error(`discovery server did not start: ${failure.message}`);
        if (child.exitCode !== null || child.signalCode !== null) {
          throw new Error(`discovery server exited at start:\n${this.output}`);
        }
        return getHealth(this.port).then(
          () => true,
          () => false,
        );
      },
      SERVER_START_TIMEOUT_MS,
    );
  }

  /** Stops the server as an operator would (SIGTERM, then SIGKILL after a grace period). */
  stop() {
    return this.#end('SIGTERM');
  }

  /** Kills the server without a goodbye, as a crash or a lost host would. */
  kill() {
    return this.#end('SIGKILL');
  }

  async #end(signal) {
    const child = this.#child;
    this.#child = null;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill(signal);
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
    await exited;
    clearTimeout(timer);
  }
}

/** `new DiscoveryServer(port, options)`, for the browser tests written against the earlier factory. */
export const discoveryServer = (port, options) => new DiscoveryServer(port, options);
