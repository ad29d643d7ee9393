// A NATS server for the cluster browser tests, on a free port, asking for a
// token that the nodes read from a file (as in production).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitUntil } from './discoveryServer.mjs';

export const natsBinary =
  process.env.QUORVANE_NATS_SERVER ?? ['/usr/sbin/nats-server', '/usr/bin/nats-server'].find((p) => existsSync(p)) ?? null;

export class NatsServer {
  #child = null;
  #output = '';

  async start() {
    this.dir = await mkdtemp(path.join(os.tmpdir(), 'qv-nats-'));
    this.port = await freePort();
    this.tokenFile = path.join(this.dir, 'token');
    const token = randomBytes(16).toString('hex');
    await writeFile(this.tokenFile, `${token}\n`);
    const conf = path.join(this.dir, 'nats.conf');
    await writeFile(conf, `listen: 127.0.0.1:${this.port}\nauthorization { token: "${token}" }\n`);
    const child = spawn(natsBinary, ['-c', conf], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.#child = child;
    child.stderr.on('data', (chunk) => (this.#output += chunk.toString()));
    await waitUntil('the NATS server', () => this.#output.includes('Server is ready'), 10_000);
  }

  get url() {
    return `nats://127.0.0.1:${this.port}`;
  }

  /** The flags that make a discovery server a node of this cluster. */
  nodeArgs() {
    return ['--nats', this.url, '--nats-token-file', this.tokenFile];
  }

  async stop() {
    const child = this.#child;
    this.#child = null;
    if (child !== null && child.exitCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}
