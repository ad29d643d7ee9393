// A direct conversation between two real Chromium pages, each over its own
// bridge and data directory, through the real discovery server: the main
// screen's chat interface drives the composed session (message store,
// conversations, trust, groups) end to end. The tests run in order over one
// conversation: receipts, replies, reactions, edits, deletions, typing, hostile
// bodies, search, then the settings and a reload.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { waitUntil } from './discoveryServer.mjs';
import { peerRow } from './clients.mjs';
import { composer, dbMessages, messageRow, openConversation as open, recordMarks, rowById, send, shownBody, startLinkedPair } from './conversationHelpers.mjs';

describe('direct conversation', () => {
  let browser;
  let server;
  let cleanups;
  let pair;
  let alice;
  let bob;

  before(async () => {
    pair = await startLinkedPair();
    ({ browser, server, cleanups, alice, bob } = pair);
  });
  after(() => pair?.close());

  it('alice writes while bob has her conversation closed: stored sealed, marked sent then delivered, read once bob opens it', async () => {
    const text = 'hello bob, sealed';
    await open(alice, bob.peerId);
    const marks = await recordMarks(alice);
    await send(alice, text);
    const sent = messageRow(alice, text);
    await sent.getByLabel('Delivered to peer').waitFor({ timeout: 20_000 });

    // Held by bob's database in its sealed form, while nothing of it is drawn on his screen.
    let stored;
    await waitUntil('the message in bob\'s database', async () => {
      stored = (await dbMessages(bob)).find((m) => m.senderPeerId === alice.peerId);
      return stored !== undefined;
    });
    assert.equal(stored.encrypted, true);
    assert.match(stored.body, /^[0-9a-f]+$/);
    assert.ok(!stored.body.includes('hello'));
    assert.equal(stored.id, await sent.getAttribute('data-message-id'));
    assert.equal(await bob.page.getByTestId('message').count(), 0);
    assert.equal(await peerRow(bob.page, alice.peerId).getByTestId('unread').textContent(), '1');
    assert.deepEqual(await marks.read(stored.id), ['Sent to network', 'Delivered to peer']);

    await open(bob, alice.peerId);
    const received = messageRow(bob, text);
    await received.getByTestId('message-body').filter({ hasText: text }).waitFor({ timeout: 20_000 });
    assert.equal((await received.getByTestId('message-body').textContent()).trim(), text);
    // It crossed sealed: the header says so and bob's log saw no plain text.
    await bob.page.getByText('encrypted', { exact: true }).first().waitFor();
    assert.ok(!bob.log.has('unencrypted'), bob.log.lines.join('\n'));

    await sent.getByLabel('Read by recipient').waitFor({ timeout: 20_000 });
    assert.deepEqual(await marks.read(stored.id), ['Sent to network', 'Delivered to peer', 'Read by recipient']);
  });

  it('bob replies and reacts: alice sees the reply quoting her message and the reaction', async () => {
    const id = await messageRow(bob, 'hello bob, sealed').getAttribute('data-message-id');
    const original = rowById(bob, id);
    await original.hover();
    await original.getByRole('button', { name: 'Reply to message' }).click();
    await bob.page.getByText('Replying to').waitFor();
    await send(bob, 'hi alice, replying');

    const reply = messageRow(alice, 'hi alice, replying');
    await reply.getByTestId('message-body').waitFor({ timeout: 20_000 });
    assert.match(await reply.getByTestId('reply-quote').textContent(), /hello bob, sealed/);

    await original.hover();
    await original.getByRole('button', { name: 'React to message' }).click();
    await bob.page.getByRole('button', { name: 'React with 👍' }).click();
    await rowById(alice, id).getByRole('button', { name: '👍 reaction (1)' }).waitFor({ timeout: 20_000 });
  });

  it('alice joins the reaction, then both take theirs back: the counts follow on both pages until the chip is gone', async () => {
    const id = await messageRow(bob, 'hello bob, sealed').getAttribute('data-message-id');
    const chip = (client, count) => rowById(client, id).getByRole('button', { name: `👍 reaction (${count})` });
    await chip(alice, 1).click();
    await chip(alice, 2).waitFor();
    await chip(bob, 2).waitFor({ timeout: 20_000 });
    assert.equal(await chip(bob, 2).getAttribute('aria-pressed'), 'true');

    await chip(bob, 2).click();
    await chip(bob, 1).waitFor();
    await chip(alice, 1).waitFor({ timeout: 20_000 });
    assert.equal(await chip(bob, 1).getAttribute('aria-pressed'), 'false');
    assert.equal(await chip(alice, 1).getAttribute('aria-pressed'), 'true');

    await chip(alice, 1).click();
    for (const client of [alice, bob]) {
      await rowById(client, id).getByRole('button', { name: /reaction \(/ }).waitFor({ state: 'detached', timeout: 20_000 });
    }
  });

  it('alice edits her message: bob sees the new text marked "(edited)"', async () => {
    const row = messageRow(alice, 'hello bob, sealed');
    const id = await row.getAttribute('data-message-id');
    await row.hover();
    await row.getByRole('button', { name: 'Edit message' }).click();
    const field = rowById(alice, id).getByRole('textbox', { name: 'Edit message' });
    await field.fill('hello bob, edited');
    await field.press('Enter');

    const atBob = rowById(bob, id);
    await atBob.getByTestId('message-body').filter({ hasText: 'hello bob, edited' }).waitFor({ timeout: 20_000 });
    assert.equal((await shownBody(atBob)).trim(), 'hello bob, edited');
    assert.equal((await atBob.locator('.edited-mark').textContent()).trim(), '(edited)');
    // Sealed again: bob's database keeps the edit in its sealed form.
    const stored = (await dbMessages(bob)).find((m) => m.id === id);
    assert.equal(stored.edited, true);
    assert.equal(stored.encrypted, true);
    assert.ok(!stored.body.includes('edited'));
  });

  it('alice deletes a message: once it can no longer be taken back it leaves both pages and bob\'s database', async () => {
    await send(alice, 'a message to take back');
    const atBob = messageRow(bob, 'a message to take back');
    await atBob.waitFor({ timeout: 20_000 });
    const id = await atBob.getAttribute('data-message-id');

    const row = rowById(alice, id);
    await row.hover();
    await row.getByRole('button', { name: 'Delete message' }).click();
    await row.waitFor({ state: 'detached' });
    await alice.page.locator(`[data-testid="deleted-message"][data-message-id="${id}"]`).getByRole('button', { name: 'Undo' }).waitFor();
    await rowById(bob, id).waitFor({ state: 'detached', timeout: 20_000 });
    await waitUntil('the deletion in bob\'s database', async () => !(await dbMessages(bob)).some((m) => m.id === id));
  });

  it('typing: bob sees "alice is typing..." and it is gone within 3 s of her last key', async () => {
    const line = bob.page.getByText('alice is typing...');
    await composer(alice).fill('still think');
    const stopped = Date.now();
    await line.waitFor({ timeout: 10_000 });
    await line.waitFor({ state: 'detached', timeout: 10_000 });
    // The stop goes 2 s after the last change; 3 s is the receiver's own bound. Allow the loaded machine 1 s.
    assert.ok(Date.now() - stopped < 4_000, `typing shown for ${Date.now() - stopped} ms after the last key`);
    await composer(alice).fill('');
  });

  it('a body with <img onerror> and <script> shows as text at the receiver and runs nothing', async () => {
    const hostile = '<img src=x onerror="window.__hostile=1"> <script>window.__hostile=2</script> hostile markup';
    await send(bob, hostile);
    const row = messageRow(alice, 'hostile markup');
    await row.getByTestId('message-body').waitFor({ timeout: 20_000 });
    assert.equal((await shownBody(row)).trim(), hostile);
    assert.equal(await row.locator('img, script').count(), 0);
    // An image would have failed to load by now and run its handler.
    await row.page().waitForLoadState('load');
    for (const page of [alice.page, bob.page]) assert.equal(await page.evaluate(() => window.__hostile), undefined);
  });

  it('search finds a word with a <mark> highlight and keeps markup out of its snippets', async () => {
    await alice.page.getByRole('button', { name: 'Search messages' }).click();
    await alice.page.getByRole('searchbox', { name: 'Search all messages...' }).fill('hostile');
    const result = alice.page.getByTestId('search-result').first();
    await result.waitFor({ timeout: 20_000 });
    assert.equal(await result.locator('mark').first().textContent(), 'hostile');
    assert.equal(await alice.page.locator('.search-results img, .search-results script').count(), 0);
    assert.equal(await alice.page.evaluate(() => window.__hostile), undefined);

    await alice.page.getByRole('searchbox', { name: 'Search all messages...' }).fill('zebraquartz');
    await alice.page.getByText('No results found').waitFor({ timeout: 20_000 });
    await alice.page.getByRole('button', { name: 'Close search' }).click();
  });

  it('settings: a new display name shows "Saved"', async () => {
    await alice.page.getByRole('button', { name: 'Settings', exact: true }).click();
    const field = alice.page.getByRole('textbox', { name: 'Display name' });
    await field.fill('alice renamed');
    await alice.page.getByRole('button', { name: 'Save', exact: true }).click();
    await alice.page.getByText('Saved', { exact: true }).waitFor();
    await alice.page.getByRole('button', { name: 'Close settings' }).click();
  });

  it('a collapsed sidebar stays collapsed across a reload, and opens again', async () => {
    await alice.page.getByRole('button', { name: 'Collapse sidebar' }).click();
    await alice.page.getByText('Open the sidebar to select a peer or group.').waitFor();
    await alice.page.reload();
    await alice.page.getByText('Open the sidebar to select a peer or group.').waitFor({ timeout: 30_000 });
    assert.equal(await alice.page.getByRole('navigation', { name: 'Sidebar' }).count(), 0);
    await alice.page.getByRole('button', { name: 'Open sidebar' }).click();
    await alice.page.getByText('Select a peer or group to start chatting.').waitFor();
    await alice.page.reload();
    await alice.page.getByRole('navigation', { name: 'Sidebar' }).waitFor({ timeout: 30_000 });
  });
});
