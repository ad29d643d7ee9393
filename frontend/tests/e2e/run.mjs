#!/usr/bin/env node
// Runs the browser tests against build/bin/quorvane-bridge with Debian's
// Chromium and exits non-zero on failure. The bridge serves the front-end
// bundle embedded at its own build, so pass --rebuild to rebuild the bridge
// (and with it the bundle from frontend/src) before testing:
//   node tests/e2e/run.mjs [--rebuild]        (from frontend/)
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { discoveryBinary } from './discoveryServer.mjs';
import { bridgeBinary, chromiumBinary, repoRoot } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendDir = path.resolve(here, '../..');

function fail(message) {
  console.error(`e2e: ${message}`);
  process.exit(2);
}

if (process.argv.includes('--rebuild')) {
  const build = spawnSync('cmake', ['--build', path.join(repoRoot, 'build'), '--target', 'quorvane-bridge'], {
    stdio: 'inherit',
  });
  if (build.status !== 0) fail('building quorvane-bridge failed');
}
if (!existsSync(bridgeBinary)) fail(`${bridgeBinary} is missing; build it first (cmake --build build)`);
if (!existsSync(discoveryBinary)) fail(`${discoveryBinary} is missing; build it first (cmake --build build)`);
if (!existsSync(chromiumBinary)) fail(`${chromiumBinary} is missing; install Debian's chromium package`);

const tests = spawnSync(
  process.execPath,
  [
    '--test',
    path.join(here, 'identity.test.mjs'),
    path.join(here, 'discovery.test.mjs'),
    path.join(here, 'links.test.mjs'),
    path.join(here, 'conversation.test.mjs'),
    path.join(here, 'conversation-offline.test.mjs'),
    path.join(here, 'conversation-faults.test.mjs'),
    path.join(here, 'groups.test.mjs'),
    path.join(here, 'trust.test.mjs'),
  ],
  { cwd: frontendDir, stdio: 'inherit' },
);
process.exit(tests.status ?? 1);
