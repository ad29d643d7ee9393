// The installed desktop application (/usr/bin/quorvane), started offscreen from a folder
// of its own with a data directory of its own: it finds its extension where it was
// installed (never in a build tree), shows the set-up screen (read through its DevTools
// port), and, run as an ordinary user, keeps its renderers in Chromium's sandbox.
//
//   node installed_shell.mjs ROOT_DATA_DIR USER_UID USER_GID USER_HOME
//
// Run as root: the first start is root's (the sandbox off, as root needs), the second
// the given user's (the sandbox on). Prints one line per check; exits 1 on a failure.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startShell } from '../../frontend/tests/e2e/devtools.mjs';

const BINARY = '/usr/bin/quorvane';
const EXTENSION = '/usr/lib/quorvane/extensions/crsqlite.so';
const SETUP_TEXT = 'Peer to peer comms system';
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const [rootDataDir, uid, gid, home] = process.argv.slice(2);
if (!home) {
  console.error('usage: node installed_shell.mjs ROOT_DATA_DIR USER_UID USER_GID USER_HOME');
  process.exit(2);
}

const readText = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
};

/** Every process below `pid`, with its command line and the fields of its status file. */
function descendants(pid) {
  const processes = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const status = readText(`/proc/${entry}/status`);
    const cmdline = readText(`/proc/${entry}/cmdline`);
    if (status === null || cmdline === null) continue;
    const field = (name) => new RegExp(`^${name}:\\s*(.*)$`, 'm').exec(status)?.[1] ?? null;
    processes.set(Number(entry), { pid: Number(entry), ppid: Number(field('PPid')), args: cmdline.split('\0'), field });
  }
  const below = [];
  const walk = (parent) => {
    for (const p of processes.values()) {
      if (p.ppid === parent) {
        below.push(p);
        walk(p.pid);
      }
    }
  };
  walk(pid);
  return below;
}

/**
 * The renderer processes of the shell. Qt WebEngine's helper does not retitle the
 * processes its zygote forks, so they are found by place: the sandboxed zygote (a child
 * of the shell, the one without --no-zygote-sandbox) starts the zygote proper inside
 * the new namespaces, and every process that one forks is a renderer.
 */
async function renderersOf(shell) {
  // The set-up screen is drawn, so its renderer runs; an evaluation in the page makes
  // sure it answers (it is not a process only starting).
  await shell.page.evaluate(() => document.readyState);
  const below = descendants(shell.pid);
  const isZygote = (p) => p.args.includes('--type=zygote');
  const launchers = below.filter((p) => p.ppid === shell.pid && isZygote(p) && !p.args.includes('--no-zygote-sandbox'));
  const zygotes = below.filter((p) => launchers.some((l) => l.pid === p.ppid));
  const renderers = below.filter((p) => zygotes.some((z) => z.pid === p.ppid));
  const tree = below.map((p) => `${p.pid} <- ${p.ppid}: ${p.args.join(' ')} (Seccomp ${p.field('Seccomp')}, NoNewPrivs ${p.field('NoNewPrivs')})`);
  assert.ok(renderers.length > 0, `no renderer below the shell ${shell.pid}:\n${tree.join('\n')}`);
  return renderers;
}

async function run(label, options) {
  const shell = await startShell({ binary: BINARY, ...options });
  try {
    await shell.page.waitForElement({ text: SETUP_TEXT });
    assert.equal(await shell.page.evaluate(() => location.href), 'app://quorvane/setup');
    console.log(`[package] ${label}: the installed application shows the set-up screen ("${SETUP_TEXT}")`);

    const maps = readFileSync(`/proc/${shell.pid}/maps`, 'utf8');
    assert.ok(maps.includes(EXTENSION), `the extension ${EXTENSION} is not loaded`);
    assert.ok(!maps.includes(repoRoot), `the installed application maps a file of the build tree ${repoRoot}`);
    assert.ok(shell.output.includes('[db] cr-sqlite extension loaded, CRR enabled'), shell.output.join('\n'));
    assert.equal(readlinkSync(`/proc/${shell.pid}/exe`), BINARY);
    console.log(`[package] ${label}: the extension is loaded from ${EXTENSION}, nothing from the build tree`);
    return shell;
  } catch (error) {
    await shell.stop();
    throw error;
  }
}

// Nowhere near a build tree: the programs started from here inherit this folder.
process.chdir('/');

// As root: the sandbox is off (Chromium refuses it for root), as for every root start.
{
  const shell = await run('root', { dataDir: rootDataDir });
  await shell.stop();
  assert.equal((await shell.exited).code, 0, 'SIGTERM ends the application cleanly');
}

// As an ordinary user: every renderer runs under Chromium's seccomp-BPF filter, unable to
// gain privileges.
{
  const user = { uid: Number(uid), gid: Number(gid) };
  const env = { HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'), USER: 'quorvane-test' };
  const shell = await run(`uid ${uid}`, { dataDir: path.join(home, 'quorvane-data'), user, env });
  try {
    const renderers = await renderersOf(shell);
    const shellUserNamespace = readlinkSync(`/proc/${shell.pid}/ns/user`);
    for (const renderer of renderers) {
      assert.notEqual(readlinkSync(`/proc/${renderer.pid}/ns/user`), shellUserNamespace, `renderer ${renderer.pid} shares the shell's user namespace`);
      const fields = { Uid: renderer.field('Uid')?.split(/\s+/)[0], Seccomp: renderer.field('Seccomp'), NoNewPrivs: renderer.field('NoNewPrivs') };
      assert.deepEqual(fields, { Uid: String(uid), Seccomp: '2', NoNewPrivs: '1' }, `renderer ${renderer.pid}: ${renderer.args.join(' ')}`);
      console.log(`[package] uid ${uid}: renderer ${renderer.pid} runs sandboxed (Seccomp: 2, NoNewPrivs: 1, a user namespace of its own)`);
    }
  } finally {
    await shell.stop();
  }
  assert.equal((await shell.exited).code, 0, 'SIGTERM ends the application cleanly');
}
