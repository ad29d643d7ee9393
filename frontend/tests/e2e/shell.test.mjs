// The desktop shell users run (build/bin/quorvane), offscreen over a fresh data
// directory, driven through its DevTools port: identity set-up on the real
// screens through the real web channel, then a new process that unlocks it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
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
});
