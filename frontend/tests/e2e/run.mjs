#!/usr/bin/env node
// Runs the browser tests against build/bin/quorvane-bridge with Debian's
// Chromium (and the desktop shell's file against build/bin/quorvane through
// its DevTools port) and exits non-zero on failure. The bridge serves the front-end
// bundle embedded at its own build, so pass --rebuild to rebuild the bridge
// (and with it the bundle from frontend/src) before testing:
//   node tests/e2e/run.mjs [--rebuild]        (from frontend/)
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { discoveryBinary } from './discoveryServer.mjs';
import { bridgeBinary, chromiumBinary, repoRoot, shellBinary } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendDir = path.resolve(here, '../..');

function fail(message) {
  console.error(`e2e: ${message}`);
  process.exit(2);
}

if (process.argv.includes('--rebuild')) {
  // The desktop shell embeds the bundle too (when this build has one).
  const targets = ['quorvane-bridge', ...(existsSync(shellBinary) ? ['quorvane'] : [])];
  const build = spawnSync('cmake', ['--build', path.join(repoRoot, 'build'), '--target', ...targets], {
    stdio: 'inherit',
  });
  if (build.status !== 0) fail(`building ${targets.join(' and ')} failed`);
}
if (!existsSync(bridgeBinary)) fail(`${bridgeBinary} is missing; build it first (cmake --build build)`);
if (!existsSync(discoveryBinary)) fail(`${discoveryBinary} is missing; build it first (cmake --build build)`);
if (!existsSync(chromiumBinary)) fail(`${chromiumBinary} is missing; install Debian's chromium package`);

// Every *.test.mjs beside this file: a new test file needs no entry here.
const files = readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort();
if (files.length === 0) fail(`no *.test.mjs files in ${here}`);

// The files run side by side: each has its own discovery server, bridges on free
// ports, data directories and browser, and spends most of its time waiting on
// timers, links and reconnections (a file keeps about 0.4 of a core busy). More at
// once than the cores carry makes their waits time out, so at most 2.5 a core run
// together (5 on two cores: 86 tests in 132 s there, against 210 s and a time-out
// with all 19 at once). Node starts them in name order. QUORVANE_E2E_CONCURRENCY=1
// runs them one by one.
// The desktop shell's file skips itself when build/bin/quorvane was not built.
const concurrency =
  Number.parseInt(process.env.QUORVANE_E2E_CONCURRENCY ?? '', 10) ||
  Math.min(files.length, Math.max(2, Math.ceil(availableParallelism() * 2.5)));

const tests = spawnSync(
  process.execPath,
  ['--test', `--test-concurrency=${concurrency}`, ...files.map((file) => path.join(here, file))],
  { cwd: frontendDir, stdio: 'inherit' },
);
process.exit(tests.status ?? 1);
