/**
 * The front end's native command map against the core's own command table,
 * as `quorvane-call --list-commands` prints it.
 */
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { nativeCommandTable, type NativeCommandDescription } from '../../src/services/nativeCommands';

const CALL_BINARY =
  process.env.QUORVANE_CALL_BIN ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/bin/quorvane-call');

const binaryExists = existsSync(CALL_BINARY);
if (!binaryExists) {
  // On CI a missing binary means a broken build, not a reason to pass.
  if (process.env.CI) throw new Error(`${CALL_BINARY} does not exist: quorvane-call was not built`);
  console.warn(
    `Skipping the native command map check: ${CALL_BINARY} does not exist. ` +
      'Build it (cmake --build build --target quorvane-call) or set QUORVANE_CALL_BIN.',
  );
}

function nativeTable(): NativeCommandDescription[] {
  const run = spawnSync(CALL_BINARY, ['--list-commands'], { encoding: 'utf8', input: '', timeout: 10_000 });
  if (run.status !== 0) throw new Error(`quorvane-call --list-commands failed (${run.status}):\n${run.stderr}`);
  if (run.stdout.trim() === '') throw new Error(`${CALL_BINARY} printed no command table: it predates --list-commands, rebuild it`);
  return JSON.parse(run.stdout) as NativeCommandDescription[];
}

const byName = (table: NativeCommandDescription[]) => new Map(table.map((c) => [c.name, c.args]));

describe.skipIf(!binaryExists)('native command map', () => {
  const native = binaryExists ? nativeTable() : [];
  const ours = nativeCommandTable();

  it('names the same commands as the core', () => {
    const nativeNames = native.map((c) => c.name);
    const ourNames = ours.map((c) => c.name);
    expect({
      missingHere: nativeNames.filter((n) => !ourNames.includes(n)),
      unknownToCore: ourNames.filter((n) => !nativeNames.includes(n)),
    }).toEqual({ missingHere: [], unknownToCore: [] });
    expect(new Set(nativeNames).size).toBe(nativeNames.length);
  });

  it('gives every command the core\'s argument names, kinds and optionality, in reading order', () => {
    const nativeArgs = byName(native);
    const mismatches = ours
      .filter((c) => nativeArgs.has(c.name))
      .filter((c) => JSON.stringify(c.args) !== JSON.stringify(nativeArgs.get(c.name)))
      .map((c) => ({ command: c.name, here: c.args, core: nativeArgs.get(c.name) }));
    expect(mismatches).toEqual([]);
  });
});
