// Shared pieces of the browser tests: the loopback bridge over a temporary
// data directory, and Debian's Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const bridgeBinary = process.env.QUORVANE_BRIDGE ?? path.join(repoRoot, 'build/bin/quorvane-bridge');
export const chromiumBinary = process.env.QUORVANE_CHROMIUM ?? '/usr/bin/chromium';

// The desktop shell driven through its DevTools port (devtools.mjs).
export { shellBinary, startShell } from './devtools.mjs';

const BRIDGE_START_TIMEOUT_MS = 20_000;

export async function makeDataDir(label) {
  return mkdtemp(path.join(tmpdir(), `quorvane-e2e-${label}-`));
}

export async function removeDataDir(dir) {
  await rm(dir, { recursive: true, force: true });
}

/**
 * Starts `quorvane-bridge --port 0` over `dataDir` and resolves once it has
 * printed its URL (`http://127.0.0.1:P/#token=...`) on its first stdout line.
 * The bridge binds the port it picks itself, so no other process can take a
 * port probed for it before it listens.
 */
export async function startBridge(dataDir, { env = {} } = {}) {
  const child = spawn(bridgeBinary, ['--port', '0'], {
    env: { ...process.env, QUORVANE_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const lines = createInterface({ input: child.stdout });
  const firstLine = new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('error', reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`bridge exited early (code ${code}, signal ${signal}): ${output.join('')}`)),
    );
    setTimeout(() => reject(new Error('bridge printed no URL in time')), BRIDGE_START_TIMEOUT_MS);
  });
  // Keep draining stdout so the bridge never blocks on a full pipe.
  lines.on('line', (line) => output.push(`${line}\n`));

  let url;
  try {
    url = (await firstLine).trim();
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#token=\S+$/.test(url)) {
    child.kill('SIGKILL');
    throw new Error(`unexpected first line from the bridge: ${url}`);
  }

  return {
    url,
    output,
    pid: child.pid,
    /** Ends the bridge at once, as a crash would. */
    async kill() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumBinary,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      // No WebGL: this Chromium would draw every page's globe in software, a core each (globe.test.mjs draws it).
      '--disable-3d-apis',
      '--disable-background-networking',
      '--no-first-run',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** A page that collects its console errors and uncaught exceptions for failure reports. */
export async function openPage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.setDefaultTimeout(15_000);
  return { page, problems, close: () => context.close() };
}
