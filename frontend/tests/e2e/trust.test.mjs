// Contacts and key trust between three real Chromium pages (alice, bob,
// carol), each over its own bridge and data directory, through the real
// discovery server: the Add Contact dialog and a request accepted, requests
// crossing, Peer Info and the safety number, forged identity rotations
// refused, a real rotation with its one banner and acknowledgement, and a
// tampered pin that warns after a reload and keeps sends waiting until
// "acknowledge". One set-up serves every check; the checks run in order.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow, rotateIdentity, waitForPeer } from './clients.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;
const INVALID = 'Invalid peer ID format (must be 64 hex characters)';

/**
 * Lets the test hold the `contact-request` texts a page puts on its data
 * channels (`window.__holdRequests()`) and send them later
 * (`window.__releaseRequests()`), so that two requests surely cross.
 */
async function holdableRequests(page) {
  await page.addInitScript(() => {
    const send = RTCDataChannel.prototype.send;
    let held = null;
    RTCDataChannel.prototype.send = function (data) {
      if (held && typeof data === 'string' && data.includes('"type":"contact-request"')) {
        held.push(() => send.call(this, data));
        return undefined;
      }
      return send.call(this, data);
    };
    window.__holdRequests = () => {
      held = [];
    };
    window.__releaseRequests = () => {
      const waiting = held ?? [];
      held = null;
      for (const go of waiting) go();
      return waiting.length;
    };
  });
}

describe('contacts and trust', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  let bob;
  let carol;
  let oldBob; // bob's id before the rotation
  let oldSafety; // alice's safety number with the old bob

  async function client(name) {
    const c = await openClient(browser, server, name, cleanups, { beforeLoad: holdableRequests });
    c.password = `${name} password`;
    await createIdentity(c, name, c.password);
    return c;
  }

  const contactRow = (c, peerId) => c.page.locator(`[data-testid="conversation"][data-peer-id="${peerId}"][data-contact="accepted"]`);
  const requestRow = (c, peerId) => c.page.locator(`section[aria-label="contact requests"] [data-testid="contact-request"][data-peer-id="${peerId}"]`);
  const command = (c, name, args) => hook(c.page, 'command', name, args);
  const pinOf = async (c, peerId) => (await command(c, 'db_get_known_key', { peerId }))?.x25519Public ?? null;

  async function openConversation(c, peerId) {
    await peerRow(c.page, peerId).getByRole('button').first().click();
    await c.page.locator('section.conversation').waitFor();
  }

  /** Opens Peer Info from the open conversation's header, then the safety number; returns the number. */
  async function safetyNumber(c, name) {
    await c.page.getByRole('button', { name: `View peer info for ${name}` }).click();
    const info = c.page.getByRole('dialog', { name: 'Peer Info' });
    await info.waitFor();
    await info.getByRole('button', { name: 'Verify Safety Number' }).click();
    const dialog = c.page.getByRole('dialog', { name: 'Safety Number' });
    await dialog.getByText('Both peers see the same number for the same conversation.').waitFor();
    const rows = await dialog.locator('.safety-row').allTextContents();
    assert.equal(rows.length, 4, 'four rows');
    const number = rows.join(' ');
    assert.match(number, /^\d{5}( \d{5}){11}$/);
    await c.page.keyboard.press('Escape'); // back to Peer Info
    await info.waitFor();
    await c.page.keyboard.press('Escape');
    await info.waitFor({ state: 'detached' });
    return number;
  }

  /** Loads the front end again (a `goto` to the same address would only move to its fragment). */
  async function reload(c) {
    if (c.page.url().startsWith(new URL(c.bridge.url).origin)) await c.page.reload();
    else await c.page.goto(c.bridge.url);
    await c.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    c.peerId = (await c.page.getByTestId('peer-id').textContent()).trim();
  }

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await client('alice');
    bob = await client('bob');
    carol = await client('carol');
    for (const a of [alice, bob, carol]) for (const b of [alice, bob, carol]) if (a !== b) await waitForPeer(a.page, b.peerId, { linked: true });
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  it('Add Contact refuses 63 characters, takes an upper-case id; bob accepts; both are contacts with matching safety numbers', async () => {
    const { page } = alice;
    await page.getByTitle('Add contact by peer ID').click();
    const dialog = page.getByRole('dialog', { name: 'Add Contact' });
    const field = dialog.getByLabel('Peer ID');
    const sendButton = dialog.getByRole('button', { name: 'Send Request' });
    await field.fill(bob.peerId.slice(0, 63));
    await dialog.getByText(INVALID).waitFor();
    assert.equal(await sendButton.isDisabled(), true, '"Send Request" is disabled for 63 characters');
    await field.fill(`  ${bob.peerId.toUpperCase()} `);
    assert.equal(await dialog.getByText(INVALID).count(), 0);
    await sendButton.click();
    await dialog.waitFor({ state: 'detached' });
    await peerRow(page, bob.peerId).getByText('requested', { exact: true }).waitFor();

    await requestRow(bob, alice.peerId).getByText('alice').waitFor();
    await requestRow(bob, alice.peerId).getByRole('button', { name: 'Accept' }).click();
    await contactRow(bob, alice.peerId).waitFor();
    await contactRow(alice, bob.peerId).waitFor(); // held under the lower-case id
    assert.equal(await requestRow(bob, alice.peerId).count(), 0);
    assert.equal(await peerRow(page, bob.peerId).getByText('requested', { exact: true }).count(), 0);

    await openConversation(alice, bob.peerId);
    await page.getByRole('button', { name: 'View peer info for bob' }).click();
    const info = page.getByRole('dialog', { name: 'Peer Info' });
    await info.getByText('First seen').waitFor();
    await info.getByText('Last seen').waitFor();
    await info.getByTestId('peer-info-contact').getByText('Contact', { exact: true }).waitFor();
    await page.keyboard.press('Escape');
    await info.waitFor({ state: 'detached' });

    await openConversation(bob, alice.peerId);
    const [fromAlice, fromBob] = [await safetyNumber(alice, 'bob'), await safetyNumber(bob, 'alice')];
    assert.equal(fromAlice, fromBob, 'both see the same safety number');
    oldSafety = fromAlice;
  });

  it('requests sent by both at once end accepted on both sides', async () => {
    await Promise.all([alice, carol].map((c) => c.page.evaluate(() => window.__holdRequests())));
    await peerRow(alice.page, carol.peerId).getByRole('button', { name: 'Send contact request' }).click();
    await peerRow(carol.page, alice.peerId).getByRole('button', { name: 'Send contact request' }).click();
    await peerRow(alice.page, carol.peerId).getByText('requested', { exact: true }).waitFor();
    await peerRow(carol.page, alice.peerId).getByText('requested', { exact: true }).waitFor();
    const released = await Promise.all([alice, carol].map((c) => c.page.evaluate(() => window.__releaseRequests())));
    assert.deepEqual(released, [1, 1], 'one request held on each side');

    await contactRow(alice, carol.peerId).waitFor();
    await contactRow(carol, alice.peerId).waitFor();
    // Whoever gets the other's request first is still waiting for its own: it accepts at once.
    const crossed = [
      alice.log.has(`auto-accepted simultaneous contact request from ${short(carol.peerId)}`),
      carol.log.has(`auto-accepted simultaneous contact request from ${short(alice.peerId)}`),
    ];
    assert.ok(crossed.includes(true), 'the crossing requests were recognised');
    assert.equal(await requestRow(alice, carol.peerId).count(), 0);
    assert.equal(await requestRow(carol, alice.peerId).count(), 0);
  });

  it('a forged key-rotated (carol naming bob; bob with a bad signature) is refused with its log line: no banner, no pin', async () => {
    const forgedCarol = randomBytes(32).toString('hex');
    const forgedBob = randomBytes(32).toString('hex');
    const envelope = (oldId, newId) => JSON.stringify({ v: 1, type: 'key-rotated', oldPublicKey: oldId, newPublicKey: newId, signature: randomBytes(64).toString('hex') });
    assert.equal(await hook(carol.page, 'rawSend', alice.peerId, envelope(bob.peerId, forgedCarol)), true);
    assert.equal(await hook(bob.page, 'rawSend', alice.peerId, envelope(bob.peerId, forgedBob)), true);
    await alice.log.waitFor(`rejected key-rotated: sender ${carol.peerId.slice(0, 8)} does not match oldPublicKey ${bob.peerId.slice(0, 8)}`);
    await alice.log.waitFor(`REJECTED key-rotated from ${short(bob.peerId)} — invalid signature`);
    assert.equal(await pinOf(alice, forgedCarol), null);
    assert.equal(await pinOf(alice, forgedBob), null);
    await openConversation(alice, bob.peerId);
    assert.equal(await alice.page.getByTestId('key-rotation').count(), 0, 'no rotation banner');
    assert.equal(await alice.page.getByTestId('key-warning').count(), 0);
  });

  it('bob rotates: alice sees one notice; acknowledged, the new id is her contact bob with another safety number, its key pinned without a second banner, and the next exchange is silent', async () => {
    oldBob = bob.peerId;
    await openConversation(alice, oldBob);

    const { page } = bob;
    await rotateIdentity(bob, bob.password, 'bob-rotated', 'bob rotated password');

    const notice = alice.page.getByTestId('key-rotation');
    await notice.waitFor({ timeout: 60_000 });
    const text = await notice.locator('.banner-text').textContent();
    const match = /^bob rotated their identity keys \(new ID: ([0-9a-f]{6})\)$/.exec(text);
    assert.ok(match, `rotation banner: ${text}`);

    // bob's page reloads by itself as the new identity
    await waitUntil('bob runs as the new identity', async () => {
      const id = await page.getByTestId('peer-id').textContent({ timeout: 1_000 }).catch(() => null);
      return id !== null && id.trim() !== oldBob;
    }, 60_000);
    bob.peerId = (await page.getByTestId('peer-id').textContent()).trim();
    assert.equal(bob.peerId.slice(-6), match[1], 'the banner names the new id by its short form');

    // The new id's first key meets the placeholder the notice pinned: put in use, and no second banner.
    await waitForPeer(alice.page, bob.peerId, { linked: true });
    await alice.log.waitFor(`KEY CHANGED for ${short(bob.peerId)}`);
    await waitUntil('the new id\'s key in use', async () => (await hook(alice.page, 'peerKey', bob.peerId)) !== null, 10_000);
    assert.equal(await alice.page.getByTestId('key-warning').count(), 0, 'one banner for the change');
    // bob repeats his acceptance from the new id: it waits for the notice instead of asking again.
    await alice.log.waitFor(`contact-response from ${short(bob.peerId)} left — the identity rotation it belongs to awaits acknowledgement`);
    assert.equal(await requestRow(alice, bob.peerId).count(), 0, 'no contact request from the new id');
    await notice.getByRole('button', { name: 'Acknowledge' }).click();
    await notice.waitFor({ state: 'detached' });
    await contactRow(alice, bob.peerId).waitFor();
    assert.equal(await contactRow(alice, oldBob).count(), 0, 'the contact moved to the new id');

    await openConversation(alice, bob.peerId);
    assert.equal(await alice.page.getByTestId('key-warning').count(), 0);
    assert.equal(await alice.page.getByTestId('key-rotation').count(), 0);
    const newSafety = await safetyNumber(alice, 'bob');
    assert.notEqual(newSafety, oldSafety, 'the new id has another safety number');

    const verified = alice.log.count(`verified X25519 key from ${short(bob.peerId)}`);
    const key = await hook(alice.page, 'peerKey', bob.peerId);
    assert.match(key, /^[0-9a-f]{64}$/);
    await waitUntil('the new id\'s key is pinned', async () => (await pinOf(alice, bob.peerId)) === key, 10_000);

    // the next exchange with that key pins silently
    await reload(bob);
    await waitUntil('the next key exchange', () => alice.log.count(`verified X25519 key from ${short(bob.peerId)}`) > verified, 45_000);
    assert.equal(alice.log.count(`KEY CHANGED for ${short(bob.peerId)}`), 1);
    assert.equal(await alice.page.getByTestId('key-warning').count(), 0);
    assert.equal(await hook(alice.page, 'keyState', bob.peerId), 'usable');
  });

  it('a pin tampered through db_save_known_key warns after a reload, stays disputed over another reload, and sends wait until "acknowledge"', async () => {
    const realKey = await pinOf(alice, carol.peerId);
    assert.match(realKey, /^[0-9a-f]{64}$/);
    await command(alice, 'db_save_known_key', { peerId: carol.peerId, x25519Public: 'ab'.repeat(32) });
    const changed = () => alice.log.count(`KEY CHANGED for ${short(carol.peerId)}`);
    const before = changed();

    await reload(alice);
    await waitForPeer(alice.page, carol.peerId, { linked: true });
    await waitUntil('the warning after the reload', () => changed() > before, 45_000);
    await openConversation(alice, carol.peerId);
    await alice.page.getByTestId('key-warning').getByText("carol's encryption key has changed").waitFor();

    // With carol away, another reload: the warning stands and neither key is put in use.
    await carol.page.goto('about:blank');
    await waitForPeer(alice.page, carol.peerId, { linked: false });
    await reload(alice);
    await waitUntil('carol held as disputed', async () => (await hook(alice.page, 'keyState', carol.peerId)) === 'disputed', 10_000);
    assert.equal(await hook(alice.page, 'peerKey', carol.peerId), null, 'the tampered pin is not loaded back');
    await contactRow(alice, carol.peerId).getByRole('button').first().click();
    const warning = alice.page.getByTestId('key-warning');
    await warning.getByText("carol's encryption key has changed").waitFor();
    const composer = alice.page.getByRole('textbox', { name: 'Message carol...' });
    await composer.fill('held until acknowledged');
    await composer.press('Enter');

    // carol is back: her exchange is disputed again and the message still waits
    const held = () => alice.log.count(`queued messages to ${short(carol.peerId)} wait for its verified key`);
    const heldBefore = held();
    await reload(carol);
    await waitForPeer(alice.page, carol.peerId, { linked: true });
    await waitUntil('the exchange after carol is back', () => changed() > before + 1, 45_000);
    await openConversation(carol, alice.peerId);
    const arrived = carol.page.getByTestId('message-body').filter({ hasText: 'held until acknowledged' });
    // The flush of the link that opened with carol's return looked at the message and kept it.
    await waitUntil('the flush after carol is back to hold the message', () => held() > heldBefore, 20_000);
    assert.equal(await arrived.count(), 0, 'nothing goes to a disputed peer');
    assert.equal(await hook(alice.page, 'keyState', carol.peerId), 'disputed');

    await warning.getByRole('button', { name: 'Acknowledge' }).click();
    await warning.waitFor({ state: 'detached' });
    await arrived.waitFor({ timeout: 20_000 }); // opened on carol's side: sealed with her real key
    assert.equal(await hook(alice.page, 'peerKey', carol.peerId), realKey);
    assert.equal(await pinOf(alice, carol.peerId), realKey);
  });
});
