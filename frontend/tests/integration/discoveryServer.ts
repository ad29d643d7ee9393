/** Starts and stops the real discovery server binary for integration tests. */
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DISCOVERY_BINARY =
  process.env.QUORVANE_DISCOVERY_BIN ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/bin/quorvane-discovery');

export const discoveryBinaryExists = existsSync(DISCOVERY_BINARY);

/** The name of the flag that sets the ping period in milliseconds, read from --help. */
function pingIntervalFlag(): string {
  const help = spawnSync(DISCOVERY_BINARY, ['--help'], { encoding: 'utf8' });
  const text = `${help.stdout}${help.stderr}`;
  if (text.includes('--ping-interval-ms')) return '--ping-interval-ms';
  throw new Error(`quorvane-discovery --help names no --ping-interval-ms flag:\n${text}`);
}

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as net.AddressInfo;
      probe.close(() => resolve(port));
    });
  });
}

export function getHealth(port: number): Promise<{ nodes?: number; peers?: number }> {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/health', timeout: 1000 }, (response) => {
      let body = '';
      response.on('data', (chunk: Buffer) => (body += chunk.toString()));
      response.on('end', () => {
        try {
          resolve(JSON.parse(body) as { nodes?: number; peers?: number });
        } catch (error) {
          reject(error as Error);
        }
      });
    });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(new Error('health request timed out')));
  });
}

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls until the condition holds, failing with the description after the time-out. */
export async function waitFor(description: string, condition: () => boolean, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${description}`);
    await sleep(20);
  }
}

export class DiscoveryServer {
  private process: ChildProcess | null = null;
  output = '';

  constructor(
    readonly port: number,
    private readonly pingIntervalMs?: number,
  ) {}

  get url(): string {
    return `ws://127.0.0.1:${this.port}`;
  }

  async start(): Promise<void> {
    const args = ['--listen', `127.0.0.1:${this.port}`];
    if (this.pingIntervalMs !== undefined) args.push(pingIntervalFlag(), String(this.pingIntervalMs));
    const child = spawn(DISCOVERY_BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.process = child;
    child.stdout?.on('data', (chunk: Buffer) => (this.output += chunk.toString()));
    child.stderr?.on('data', (chunk: Buffer) => (this.output += chunk.toString()));
    let exited = false;
    child.once('exit', () => (exited = true));
    const deadline = Date.now() + 10_000;
    for (;;) {
      if (exited) throw new Error(`quorvane-discovery exited at start:\n${this.output}`);
      try {
        await getHealth(this.port);
        return;
      } catch {
        if (Date.now() > deadline) throw new Error(`quorvane-discovery did not answer /health:\n${this.output}`);
        await sleep(50);
      }
    }
  }

  /** Kills the server without a goodbye, as a crash or a lost host would. */
  async kill(): Promise<void> {
    const child = this.process;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    this.process = null;
    await new Promise<void>((resolve) => {
      child.once('exit', () => resolve());
      child.kill('SIGKILL');
    });
  }
}
