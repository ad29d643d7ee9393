// Message requests between real Chromium pages, each over its own bridge and
// data directory, through the real discovery server: a stranger's first
// messages wait under "message requests" (no conversation, count, receipt or
// notification text) until alice answers. "Accept" makes the stranger a
// contact and lets its messages in with their receipts; "Delete" drops them;
// "Block" closes the stranger's link, ignores its offers and envelopes, hides
// it, and holds across a reload until "Unblock" in the settings. The checks
// run in order over one set-up.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient, waitForPeer } from './clients.mjs';
import { dbMessages, messageRow, openConversation, send } from './conversationHelpers.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;

describe('message requests', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  let bob;
  let carol;
  let dave;

  async function client(name) {
    const c = await openClient(browser, server, name, cleanups, {
      // Notifications are recorded, not shown, and the page counts as in the background (where they show).
      beforeLoad: (page) =>
        page.addInitScript(() => {
          document.hasFocus = () => false;
          window.__notifications = [];
          window.Notification = class {
            static permission = 'granted';
            static requestPermission = async () => 'granted';
            constructor(title, options) {
              window.__notifications.push({ title, body: options?.body ?? '' });
            }
            close() {}
          };
        }),
    });
    await createIdentity(c, name);
    return c;
  }

  const request = (c, peerId) => c.page.locator(`section[aria-label="message requests"] [data-testid="message-request"][data-peer-id="${peerId}"]`);
  const conversationRow = (c, peerId) => c.page.locator(`[data-testid="conversation"][data-peer-id="${peerId}"]`);
  const held = async (c, peerId) => (await hook(c.page, 'heldMessages'))[peerId] ?? [];
  const linkedAt = async (c, peerId) => (await hook(c.page, 'summary')).linked.includes(peerId);
  const shownAnywhere = (c, peerId) => c.page.locator(`nav.sidebar [data-peer-id="${peerId}"]`).count();
  const notificationTexts = (c) => c.page.evaluate(() => window.__notifications.map((n) => `${n.title}: ${n.body}`));

  /** `from` writes `text` to alice from its network row. */
  async function write(from, text) {
    await openConversation(from, alice.peerId);
    await send(from, text);
    await messageRow(from, text).getByLabel('Sent to network').waitFor({ timeout: 20_000 });
  }

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await client('alice');
    bob = await client('bob');
    carol = await client('carol');
    dave = await client('dave');
    for (const c of [bob, carol, dave]) {
      await waitForPeer(alice.page, c.peerId, { linked: true, presence: 'online' });
      await waitForPeer(c.page, alice.peerId, { linked: true, presence: 'online' });
    }
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  it("a stranger's message waits among the message requests: no conversation, count, receipt or text in a notification", async () => {
    await write(bob, 'hello alice, a stranger here');
    await request(alice, bob.peerId).waitFor({ timeout: 20_000 });
    await waitUntil('the opened preview', async () => (await request(alice, bob.peerId).getByTestId('preview').textContent()) === 'hello alice, a stranger here');
    assert.equal(await request(alice, bob.peerId).getByTestId('unread').textContent(), '1');
    assert.equal(await conversationRow(alice, bob.peerId).count(), 0);
    assert.equal(await alice.page.title(), 'quorvane');
    assert.equal((await dbMessages(alice)).filter((m) => m.senderPeerId === bob.peerId).length, 0);
    assert.ok(!(await notificationTexts(alice)).some((text) => text.includes('a stranger here')));
    // No receipt went back: bob's message is sent, not delivered.
    assert.equal(await messageRow(bob, 'hello alice, a stranger here').getByLabel('Delivered to peer').count(), 0);
  });

  it('"Accept": bob becomes a contact, asked in turn; his message comes into his conversation, delivered', async () => {
    await request(alice, bob.peerId).getByRole('button', { name: 'Accept' }).click();
    await request(alice, bob.peerId).waitFor({ state: 'detached' });
    await conversationRow(alice, bob.peerId).and(alice.page.locator('[data-contact="accepted"]')).waitFor();
    await waitUntil('the preview of the released message', async () => (await conversationRow(alice, bob.peerId).getByTestId('preview').textContent()) === 'hello alice, a stranger here');
    assert.equal(await conversationRow(alice, bob.peerId).getByTestId('unread').textContent(), '1');
    await alice.page.waitForFunction(() => document.title === '(1) quorvane');
    await messageRow(bob, 'hello alice, a stranger here').getByLabel('Delivered to peer').waitFor({ timeout: 20_000 });
    await bob.page.locator(`[data-testid="contact-request"][data-peer-id="${alice.peerId}"]`).waitFor({ timeout: 20_000 });
    assert.deepEqual(await held(alice, bob.peerId), []);
    // A contact's message does show its text in a notification: the stranger's did not.
    await send(bob, 'now as a contact');
    await waitUntil('the notification of a contact\'s message', async () => (await notificationTexts(alice)).includes('bob: now as a contact'), 20_000);
  });

  it('"Delete": carol\'s held messages are gone; she stays a stranger, and what she writes next is a request again', async () => {
    await write(carol, 'first from carol');
    await request(alice, carol.peerId).waitFor({ timeout: 20_000 });
    await request(alice, carol.peerId).getByRole('button', { name: 'Delete' }).click();
    await request(alice, carol.peerId).waitFor({ state: 'detached' });
    assert.deepEqual(await held(alice, carol.peerId), []);
    assert.equal(await conversationRow(alice, carol.peerId).count(), 0);
    await alice.page.locator(`[data-testid="stranger"][data-peer-id="${carol.peerId}"]`).waitFor();

    await send(carol, 'carol again');
    await waitUntil('carol held again', async () => (await held(alice, carol.peerId)).length === 1);
    await waitUntil('her request again', async () => (await request(alice, carol.peerId).getByTestId('preview').textContent()) === 'carol again');
  });

  it('"Block": dave\'s link closes and he is shown nowhere; his offers are ignored, his messages never arrive, also after a reload; "Unblock" in the settings lets him back', async () => {
    await write(dave, 'buy my stuff');
    await request(alice, dave.peerId).waitFor({ timeout: 20_000 });
    await request(alice, dave.peerId).getByRole('button', { name: 'Block' }).click();
    await waitUntil('the link closed', async () => !(await linkedAt(alice, dave.peerId)) && !(await linkedAt(dave, alice.peerId)), 20_000);
    assert.equal(await shownAnywhere(alice, dave.peerId), 0);
    assert.deepEqual(await held(alice, dave.peerId), []);

    // Dave writes on; whoever's turn it is to offer, no link comes up and nothing of his lands.
    await send(dave, 'are you there?');
    await dave.page.reload();
    await dave.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    await waitForPeer(dave.page, alice.peerId, { presence: 'online' });
    await alice.page.reload();
    await alice.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    await waitForPeer(alice.page, bob.peerId, { linked: true });
    assert.equal(await linkedAt(alice, dave.peerId), false);
    assert.equal(await shownAnywhere(alice, dave.peerId), 0);
    assert.deepEqual(await held(alice, dave.peerId), []);
    assert.equal((await dbMessages(alice)).filter((m) => m.senderPeerId === dave.peerId).length, 0);
    assert.ok(alice.log.count(`offer from ${short(dave.peerId)} ignored — the peer is blocked`) <= 2, 'one line per link attempt');

    await alice.page.getByRole('button', { name: 'Settings' }).click();
    const blocked = alice.page.locator(`section[aria-label="Blocked Peers"] [data-testid="blocked-peer"][data-peer-id="${dave.peerId}"]`);
    await blocked.getByRole('button', { name: 'Unblock' }).click();
    await alice.page.getByText('No blocked peers.').waitFor();
    await alice.page.getByRole('button', { name: 'Close settings' }).click();
    // A fresh attempt of his (the one alice ignored lost its candidates): he is back, and what he queued arrives.
    await dave.page.reload();
    await dave.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    await waitForPeer(alice.page, dave.peerId, { linked: true, timeout: 60_000 });
    await waitUntil('his queued message held as a request', async () => (await held(alice, dave.peerId)).length > 0, 20_000);
    await request(alice, dave.peerId).waitFor();
  });
});
