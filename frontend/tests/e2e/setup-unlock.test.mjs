// The set-up and unlock screens as a person meets them in a real browser: where
// the focus is, whether hints push the fields about, which identity the unlock
// screen names, and the colour contrast of both in the light and dark themes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { contrastFailures, showScheme } from './contrast.mjs';
import { launchBrowser, makeDataDir, removeDataDir, startBridge } from './harness.mjs';

const PASSWORD = 'correct horse battery';

/** The name attribute of the focused element (null when none has the focus). */
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute('name') ?? null);

/** Where the form's fields and button are drawn. */
const fieldBoxes = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('form input, form button')].map((el) => {
      const box = el.getBoundingClientRect();
      return `${el.getAttribute('name') ?? el.textContent}: ${box.x},${box.y} ${box.width}x${box.height}`;
    }),
  );

describe('set-up and unlock screens in the browser', () => {
  let browser;
  const cleanups = [];

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  async function bridgeOver(dataDir) {
    const bridge = await startBridge(dataDir);
    cleanups.push(bridge.stop);
    return bridge;
  }

  async function newPage(storageState) {
    const context = await browser.newContext(storageState ? { storageState } : {});
    cleanups.push(() => context.close());
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    return { context, page };
  }

  it('set-up: the username field has the focus, the hints keep their place, a mismatch is said', async () => {
    const dataDir = await makeDataDir('setup-look');
    cleanups.push(() => removeDataDir(dataDir));
    const bridge = await bridgeOver(dataDir);
    const { page } = await newPage();

    for (const width of [900, 380]) {
      await page.setViewportSize({ width, height: 700 });
      await page.goto(bridge.url);
      await page.getByRole('button', { name: 'Enter' }).click();
      assert.equal(await focusedName(page), 'username', 'typing starts in the username field');

      const empty = await fieldBoxes(page);
      await page.keyboard.type('e2e-carol');
      await page.getByLabel('Password (min 8 characters)').fill('abc');
      await page.getByText('Password must be at least 8 characters (5 more needed)').waitFor();
      assert.deepEqual(await fieldBoxes(page), empty, `the length hint moves nothing (${width} px)`);

      await page.getByLabel('Confirm password').fill('abd');
      await page.getByTestId('confirm-hint').getByText('Passwords do not match').waitFor();
      assert.deepEqual(await fieldBoxes(page), empty, `the mismatch moves nothing (${width} px)`);

      await page.getByLabel('Password (min 8 characters)').fill(PASSWORD);
      await page.getByLabel('Confirm password').fill(PASSWORD);
      assert.equal(await page.getByTestId('confirm-hint').textContent(), '');
      assert.deepEqual(await fieldBoxes(page), empty, `hints going away move nothing (${width} px)`);
    }
  });

  it('keeps AA contrast on the set-up and unlock screens in both themes, and the unlock screen names its identity and keeps the focus', async () => {
    const dataDir = await makeDataDir('unlock-look');
    cleanups.push(() => removeDataDir(dataDir));
    const first = await bridgeOver(dataDir);
    const { context, page } = await newPage();
    await page.setViewportSize({ width: 900, height: 700 });

    await page.goto(first.url);
    for (const scheme of ['light', 'dark']) {
      await showScheme(page, scheme);
      assert.deepEqual(await contrastFailures(page), [], `landing, ${scheme}`);
    }
    await page.getByRole('button', { name: 'Enter' }).click();
    await page.getByLabel('Username').fill('e2e-dave');
    await page.getByLabel('Password (min 8 characters)').fill('short');
    await page.getByLabel('Confirm password').fill('shorx');
    await page.getByTestId('confirm-hint').getByText('Passwords do not match').waitFor();
    for (const scheme of ['light', 'dark']) {
      await showScheme(page, scheme);
      assert.deepEqual(await contrastFailures(page), [], `set-up form with its hints, ${scheme}`);
    }

    await page.getByLabel('Password (min 8 characters)').fill(PASSWORD);
    await page.getByLabel('Confirm password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Create Identity' }).click();
    const peerId = await page.getByTestId('peer-id').textContent({ timeout: 60_000 });

    // A restart: a new bridge process (locked), and the web view's storage kept as the
    // desktop shell keeps it. This bridge's port, and so its origin, is new: carry it over.
    const kept = await context.storageState();
    await first.stop();
    const second = await bridgeOver(dataDir);
    const origin = new URL(second.url).origin;
    const { page: again } = await newPage({ cookies: [], origins: kept.origins.map((o) => ({ ...o, origin })) });
    await again.setViewportSize({ width: 900, height: 700 });
    await again.goto(second.url);

    const named = again.getByTestId('unlock-identity');
    assert.equal(await named.textContent(), `e2e-dave · ${peerId.slice(-6)}`);
    assert.equal(await focusedName(again), 'password');

    await again.keyboard.type('not the password');
    await again.keyboard.press('Enter');
    assert.equal(await again.getByRole('alert').textContent(), 'Wrong password');
    for (const scheme of ['light', 'dark']) {
      await showScheme(again, scheme);
      assert.deepEqual(await contrastFailures(again), [], `unlock after a refusal, ${scheme}`);
    }
    assert.equal(await focusedName(again), 'password', 'the focus is back in the password field');
    // The refused text is selected: typing replaces it.
    await again.keyboard.type(PASSWORD);
    await again.keyboard.press('Enter');
    assert.equal(await again.getByTestId('peer-id').textContent({ timeout: 60_000 }), peerId);
  });
});
