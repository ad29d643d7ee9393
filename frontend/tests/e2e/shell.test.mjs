// The desktop shell users run (build/bin/quorvane), offscreen over a fresh data
// directory, driven through its DevTools port: identity set-up on the real
// screens through the real web channel, then a new process that unlocks it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { makeDataDir, removeDataDir, shellBinary, startShell } from './harness.mjs';

const PASSWORD = 'correct horse battery';
const UNLOCK_TEXT = 'Enter your password to unlock your identity.';
const PEER_ID = /^[0-9a-f]{64}$/;
// Expected noise: no discovery server runs here, and our own log of a refused unlock.
const EXPECTED = [/Failed to fetch/, /WebSocket connection to '.*' failed/, /Health check failed/, /\[app\] unlock failed/];
const unexpected = (lines) => lines.filter((line) => /^(error|pageerror):/.test(line) && !EXPECTED.some((p) => p.test(line)));

/** Offscreen, with one screen of the given size (Qt's offscreen platform reads it from a file). */
async function screenOf(dir, width, height) {
  const file = path.join(dir, `screen-${width}x${height}.json`);
  await writeFile(file, JSON.stringify({ screens: [{ name: 'test', x: 0, y: 0, width, height, logicalDpi: 96, logicalBaseDpi: 96, dpr: 1 }] }));
  return { QT_QPA_PLATFORM: `offscreen:configfile=${file}` };
}

/** The web view's size, and whether the document fits in it (no scrollbar on the page itself). */
const viewOf = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return {
      width: innerWidth,
      height: innerHeight,
      fits: root.scrollWidth <= root.clientWidth && root.scrollHeight <= root.clientHeight && root.clientWidth === innerWidth,
    };
  });

const keptPlacement = async (dataDir) => {
  const text = await readFile(path.join(dataDir, 'window.ini'), 'utf8');
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, 'm').exec(text)?.[1]);
  return { x: value('x'), y: value('y'), width: value('width'), height: value('height') };
};

const shownPeerId = (page) =>
  page.waitFor(() => {
    const text = document.querySelector('[data-testid="peer-id"]')?.textContent ?? '';
    return /^[0-9a-f]{64}$/.test(text) ? text : null;
  });

describe('the desktop shell through its DevTools port', { skip: !existsSync(shellBinary) && `${shellBinary} is not built` }, () => {
  const cleanups = [];
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
  });

  it('sets up an identity on a fresh data directory, and a new process unlocks the same one', async () => {
    const dataDir = await makeDataDir('shell');
    cleanups.push(() => removeDataDir(dataDir));

    const first = await startShell({ dataDir });
    cleanups.push(first.stop);
    const { page } = first;
    await page.waitForElement({ text: 'Peer to peer comms system' });
    assert.equal(await page.evaluate(() => location.href), 'app://quorvane/setup');
    // The web channel, not a bridge, carries the commands.
    assert.equal(await page.evaluate(() => typeof window.__quorvaneInvoke), 'function');

    await page.click({ button: 'Enter' });
    await page.fill({ label: 'Username' }, 'shell-alice');
    await page.fill({ label: 'Password (min 8 characters)' }, PASSWORD);
    await page.fill({ label: 'Confirm password' }, PASSWORD);
    await page.click({ button: 'Create Identity' });
    const peerId = await shownPeerId(page);
    assert.match(peerId, PEER_ID);
    const png = await page.screenshot(path.join(tmpdir(), `quorvane-shell-main-${process.pid}.png`));
    assert.ok(png.length > 1000 && png.subarray(1, 4).toString() === 'PNG', 'the page is drawn offscreen');
    assert.deepEqual(unexpected(page.console), []);
    await first.stop();
    assert.equal((await first.exited).code, 0, 'SIGTERM ends the loop and the exit step runs');

    // A new process starts locked; the stored username is not asked again.
    const second = await startShell({ dataDir });
    cleanups.push(second.stop);
    await second.page.waitForElement({ text: UNLOCK_TEXT });
    assert.equal(await second.page.has({ label: 'Password' }), true);
    assert.equal(await second.page.has({ label: 'Username' }), false);
    await second.page.fill({ label: 'Password' }, 'not the password');
    await second.page.click({ button: 'Unlock' });
    assert.equal(await second.page.waitFor(() => document.querySelector('[role="alert"]')?.textContent), 'Wrong password');
    await second.page.fill({ label: 'Password' }, PASSWORD);
    await second.page.press('Enter');
    assert.equal(await shownPeerId(second.page), peerId, 'the same credentials give the same identity');
    assert.deepEqual(unexpected(second.page.console), []);
  });

  it('opens at a size made for its screen, reopens where it was left, and shows no page scrollbar where the screens fit', async () => {
    const dataDir = await makeDataDir('shell-window');
    cleanups.push(() => removeDataDir(dataDir));
    const large = await screenOf(dataDir, 1920, 1080);

    // A first start: most of the screen, centred, no more than the largest default.
    const first = await startShell({ dataDir, env: large });
    cleanups.push(first.stop);
    await first.page.waitForElement({ text: 'Peer to peer comms system' });
    assert.deepEqual(await viewOf(first.page), { width: 1440, height: 918, fits: true });
    await first.stop();
    assert.deepEqual(await keptPlacement(dataDir), { x: 240, y: 81, width: 1440, height: 918 });

    // Where the user left it last time (as the previous run wrote it) is where it opens.
    await writeFile(path.join(dataDir, 'window.ini'), '[main]\nx=30\ny=40\nwidth=1100\nheight=750\nmaximized=false\n');
    const second = await startShell({ dataDir, env: large });
    cleanups.push(second.stop);
    await second.page.waitForElement({ text: 'Peer to peer comms system' });
    assert.deepEqual(await viewOf(second.page), { width: 1100, height: 750, fits: true });
    await second.stop();
    assert.deepEqual(await keptPlacement(dataDir), { x: 30, y: 40, width: 1100, height: 750 });

    // The smallest screen the window fits at 1024 × 700: every screen without a page scrollbar.
    const smallDir = await makeDataDir('shell-window-small');
    cleanups.push(() => removeDataDir(smallDir));
    const small = await screenOf(smallDir, 1024, 700);
    const third = await startShell({ dataDir: smallDir, env: small });
    cleanups.push(third.stop);
    const { page } = third;
    await page.waitForElement({ text: 'Peer to peer comms system' });
    assert.deepEqual(await viewOf(page), { width: 1024, height: 700, fits: true }, 'the landing screen');
    await page.click({ button: 'Enter' });
    await page.waitForElement({ label: 'Confirm password' });
    assert.equal((await viewOf(page)).fits, true, 'the set-up form');
    await page.fill({ label: 'Username' }, 'shell-small');
    await page.fill({ label: 'Password (min 8 characters)' }, PASSWORD);
    await page.fill({ label: 'Confirm password' }, PASSWORD);
    await page.click({ button: 'Create Identity' });
    await shownPeerId(page);
    assert.equal((await viewOf(page)).fits, true, 'the main screen');
    await third.stop();
    const fourth = await startShell({ dataDir: smallDir, env: small });
    cleanups.push(fourth.stop);
    await fourth.page.waitForElement({ text: UNLOCK_TEXT });
    assert.deepEqual(await viewOf(fourth.page), { width: 1024, height: 700, fits: true }, 'the unlock screen');
  });
});
