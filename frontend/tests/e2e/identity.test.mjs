// Identity set-up, unlock and migration through the real screens, against the
// loopback bridge and the native identity commands.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { access, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, makeDataDir, openPage, removeDataDir, startBridge } from './harness.mjs';

const UNLOCK_TEXT = 'Enter your password to unlock your identity.';
const USERNAME_UNLOCK_TEXT = 'Enter your username and password. Same credentials on any device = same identity.';
const MIGRATION_TEXT =
  "Set a password to encrypt your identity key. You'll need this password each time you launch.";

// Expected noise: the health request and the main screen's discovery socket when no discovery
// server runs, and our own log of a refused unlock.
const EXPECTED_CONSOLE_ERRORS = [
  /Failed to load resource/,
  /WebSocket connection to '.*' failed/,
  /\[app\] unlock failed/,
];
const unexpected = (problems) =>
  problems.filter((p) => !EXPECTED_CONSOLE_ERRORS.some((pattern) => pattern.test(p)));

const exists = (file) => access(file).then(() => true, () => false);

async function peerIdShown(page) {
  const text = await page.getByTestId('peer-id').textContent();
  assert.match(text, /^[0-9a-f]{64}$/);
  return text;
}

describe('identity screens over the bridge', () => {
  let browser;
  const cleanups = [];

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  async function session(label) {
    const dataDir = await makeDataDir(label);
    cleanups.push(() => removeDataDir(dataDir));
    const view = await openPage(browser);
    cleanups.push(view.close);
    return { dataDir, ...view };
  }

  async function bridgeOver(dataDir) {
    const bridge = await startBridge(dataDir);
    cleanups.push(bridge.stop);
    return bridge;
  }

  it('creates an identity, keeps it across a reload, and unlocks it after a restart', async () => {
    const { dataDir, page, problems } = await session('setup');
    const first = await bridgeOver(dataDir);

    await page.goto(first.url);
    await page.getByText('Peer to peer comms system').waitFor();
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.ok(!page.url().includes('token='), 'the token is removed from the visible URL');

    await page.getByRole('button', { name: 'Enter' }).click();
    await page.getByText(/^(offline|\d+ nodes?, \d+ peers? online)$/).waitFor();
    await page.getByLabel('Username').fill('e2e-alice');
    await page.getByLabel('Password (min 8 characters)').fill('correct horse battery');
    await page.getByLabel('Confirm password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Create Identity' }).click();
    const peerId = await peerIdShown(page);

    // A reload keeps the token (session storage) and the unlocked native state.
    await page.reload();
    assert.equal(await peerIdShown(page), peerId);

    // A new process starts locked.
    await first.stop();
    const second = await bridgeOver(dataDir);
    await page.goto(second.url);
    await page.getByText(UNLOCK_TEXT).waitFor();
    assert.equal(await page.getByLabel('Username').count(), 0, 'a stored username is not asked again');

    await page.getByLabel('Password').fill('not the password');
    await page.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'Wrong password');

    await page.getByLabel('Password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(await peerIdShown(page), peerId, 'same credentials give the same identity');
    assert.deepEqual(unexpected(problems), []);
  });

  it('migrates a legacy identity.key and unlocks the converted file after a restart', async () => {
    const { dataDir, page, problems } = await session('migrate');
    await writeFile(path.join(dataDir, 'identity.key'), randomBytes(32));
    const first = await bridgeOver(dataDir);

    await page.goto(first.url);
    await page.getByText(MIGRATION_TEXT).waitFor();
    await page.getByLabel('Username').fill('e2e-bob');
    await page.getByLabel('Password').fill('migration password');
    await page.getByRole('button', { name: 'Encrypt & Unlock' }).click();
    const peerId = await peerIdShown(page);

    assert.equal(await exists(path.join(dataDir, 'identity.key')), false, 'the plain seed is removed');
    assert.equal(await exists(path.join(dataDir, 'identity.key.enc')), true, 'the seed is kept encrypted');

    await first.stop();
    const second = await bridgeOver(dataDir);
    await page.goto(second.url);
    await page.getByText(USERNAME_UNLOCK_TEXT).waitFor();
    await page.getByLabel('Username').fill('e2e-bob');
    await page.getByLabel('Password').fill('wrong migration password');
    await page.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'Wrong username or password');

    await page.getByLabel('Password').fill('migration password');
    await page.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(await peerIdShown(page), peerId, 'the migrated seed is the identity');
    assert.deepEqual(unexpected(problems), []);
  });
});
