// The real discovery server for the browser tests, on a fixed port so that it
// can be stopped and started again where its clients expect it.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

export const discoveryBinary =
  process.env.QUORVANE_DISCOVERY ?? path.join(repoRoot, 'build/bin/quorvane-discovery');

const SERVER_START_TIMEOUT_MS = 15_000;
const DEFAULT_WAIT_MS = 30_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(description, condition, timeoutMs = DEFAULT_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${description}`);
    await sleep(50);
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

async function healthAnswers(port) {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/health`);
    return response.ok;
  } catch {
    return false;
  }
}

/** The real discovery server on a fixed port, startable again after a stop. */
export function discoveryServer(port) {
  let child = null;
  const output = [];
  return {
    url: `ws://127.0.0.1:${port}`,
    output,
    async start() {
      child = spawn(discoveryBinary, ['--listen', `127.0.0.1:${port}`, '--log-level', 'warn'], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      child.stdout.on('data', (chunk) => output.push(chunk.toString()));
      child.stderr.on('data', (chunk) => output.push(chunk.toString()));
      const running = child;
      await waitUntil(
        `the discovery server on port ${port}`,
        async () => {
          if (running.exitCode !== null) throw new Error(`discovery server exited: ${output.join('')}`);
          return healthAnswers(port);
        },
        SERVER_START_TIMEOUT_MS,
      );
    },
    async stop() {
      const running = child;
      child = null;
      if (running === null || running.exitCode !== null || running.signalCode !== null) return;
      const exited = new Promise((resolve) => running.once('exit', resolve));
      running.kill('SIGTERM');
      const timer = setTimeout(() => running.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

