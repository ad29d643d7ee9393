// Everyday use of a conversation between real Chromium pages over their own
// bridges and the real discovery server: a message of several lines edited
// keeps its lines on both sides; a deletion can be taken back for a moment,
// then leaves a "message deleted" mark on both sides that outlives a reload;
// a third person's conversation opens at its first unread message, and a
// search result from it opens it at the message. The tests run in order.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { createIdentity, openClient } from './clients.mjs';
import { composer, makeContacts, messageRow, openConversation as open, rowById, send, startLinkedPair, waitLinked } from './conversationHelpers.mjs';

/** A row's shown text, line by line (line breaks are drawn as <br>), without the "(edited)" mark. */
const shownLines = (row) =>
  row.getByTestId('message-body').evaluate((el) =>
    [...el.childNodes]
      .filter((node) => !(node instanceof Element && node.classList.contains('edited-mark')))
      .map((node) => (node.nodeName === 'BR' ? '\n' : node.textContent))
      .join('')
      .trim(),
  );

/** Sends `text` and waits until the sender's own row shows it (the composer takes one send at a time). */
async function sendShown(client, text) {
  await send(client, text);
  await messageRow(client, text).waitFor();
}

const deletedMark = (client, id) => client.page.locator(`[data-testid="deleted-message"][data-message-id="${id}"]`);

/** What the open conversation shows, top to bottom: bodies, and "deleted" for each deletion mark. */
const shownRows = (client) =>
  client.page.locator('[data-testid="message"], [data-testid="deleted-message"]').evaluateAll((rows) =>
    rows.map((row) => (row.dataset.testid === 'deleted-message' ? 'deleted' : row.querySelector('[data-testid="message-body"]').firstChild.textContent)),
  );

/** Whether `locator`'s element lies wholly inside the visible part of the page's message list. */
async function inView(client, locator) {
  const list = await client.page.getByTestId('message-list').boundingBox();
  const box = await locator.boundingBox();
  return box !== null && box.y >= list.y - 1 && box.y + box.height <= list.y + list.height + 1;
}

describe('conversation, everyday use', () => {
  let browser;
  let server;
  let cleanups;
  let pair;
  let alice;
  let bob;
  let carol;

  before(async () => {
    pair = await startLinkedPair();
    ({ browser, server, cleanups, alice, bob } = pair);
    await open(alice, bob.peerId);
    await open(bob, alice.peerId);
  });
  after(() => pair?.close());

  it('a message of three lines edited in its own field keeps its lines, on both sides and after a reload', async () => {
    await send(alice, 'line one\nline two\nline three');
    const atBob = messageRow(bob, 'line one');
    await atBob.waitFor({ timeout: 20_000 });
    const id = await atBob.getAttribute('data-message-id');
    assert.equal(await shownLines(atBob), 'line one\nline two\nline three');

    const row = rowById(alice, id);
    await row.hover();
    await row.getByRole('button', { name: 'Edit message' }).click();
    const field = row.getByRole('textbox', { name: 'Edit message' });
    assert.equal(await field.inputValue(), 'line one\nline two\nline three');
    // The caret is at the end: Shift+Enter breaks the line, Enter saves.
    await field.press('Shift+Enter');
    await field.pressSequentially('line four');
    await field.press('Enter');
    await field.waitFor({ state: 'detached' });

    const edited = 'line one\nline two\nline three\nline four';
    await rowById(bob, id).locator('.edited-mark').waitFor({ timeout: 20_000 });
    assert.equal(await shownLines(rowById(bob, id)), edited);
    assert.equal(await shownLines(rowById(alice, id)), edited);

    await bob.page.reload();
    await bob.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 60_000 });
    await waitLinked(alice, bob);
    await open(bob, alice.peerId);
    await rowById(bob, id).getByTestId('message-body').filter({ hasText: 'line four' }).waitFor();
    assert.equal(await shownLines(rowById(bob, id)), edited);
  });

  it('a deletion taken back within the moment is never made; one left to run leaves a "message deleted" mark in place on both sides', async () => {
    for (const text of ['kept before', 'taken back', 'deleted for good', 'kept after']) await sendShown(alice, text);
    await messageRow(bob, 'kept after').waitFor({ timeout: 20_000 });
    const idOf = (text) => messageRow(alice, text).getAttribute('data-message-id');
    const undone = await idOf('taken back');
    const gone = await idOf('deleted for good');

    const remove = async (id) => {
      await rowById(alice, id).hover();
      await rowById(alice, id).getByRole('button', { name: 'Delete message' }).click();
    };
    await remove(undone);
    const undo = deletedMark(alice, undone).getByRole('button', { name: 'Undo' });
    await undo.click();
    await rowById(alice, undone).waitFor();

    // The second deletion starts later than the first one would have been made: once bob has
    // the second, the first (had it not been taken back) would have reached him before it.
    await remove(gone);
    await deletedMark(alice, gone).getByRole('button', { name: 'Undo' }).waitFor();
    await deletedMark(bob, gone).waitFor({ timeout: 20_000 });
    await deletedMark(alice, gone).getByRole('button', { name: 'Undo' }).waitFor({ state: 'detached' });
    assert.equal(await rowById(bob, undone).count(), 1);

    const expected = ['kept before', 'taken back', 'deleted', 'kept after'];
    assert.deepEqual((await shownRows(alice)).slice(-4), expected);
    assert.deepEqual((await shownRows(bob)).slice(-4), expected);
    assert.equal(await deletedMark(alice, gone).textContent(), 'message deleted');

    // Kept across a reload, on both sides.
    for (const client of [alice, bob]) {
      await client.page.reload();
      await client.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 60_000 });
    }
    await waitLinked(alice, bob);
    await open(alice, bob.peerId);
    await open(bob, alice.peerId);
    for (const client of [alice, bob]) {
      await deletedMark(client, gone).waitFor();
      assert.deepEqual((await shownRows(client)).slice(-4), expected);
    }
  });

  it("carol's conversation opens at its first unread message under \"N unread messages\"; a search from bob's opens it at a message, outlined for a moment", async () => {
    carol = await openClient(browser, server, 'carol', cleanups);
    await createIdentity(carol, 'carol');
    // A stranger's messages wait in the hold: alice and carol are each other's contacts.
    await makeContacts(alice, carol);
    await waitLinked(alice, carol);
    await open(carol, alice.peerId);
    const count = 30;
    const text = (i) => (i === 2 ? `carol #${i}: the pelican line` : `carol #${i}.`);
    for (let i = 1; i <= count; i += 1) await sendShown(carol, text(i));
    await messageRow(carol, text(count)).getByLabel('Delivered to peer').waitFor({ timeout: 20_000 });

    // alice is in bob's conversation; carol's opens at the line above carol's first message.
    await open(alice, carol.peerId);
    const line = alice.page.getByTestId('unread-line');
    await line.waitFor();
    assert.equal(await line.textContent(), `${count} unread messages`);
    await messageRow(alice, text(1)).getByTestId('message-body').waitFor();
    assert.ok(await inView(alice, line), 'the unread line is in view');
    assert.ok(!(await inView(alice, messageRow(alice, text(count)))), 'the view did not open at the bottom');

    // From bob's conversation the search names carol's and opens it at the message.
    await open(alice, bob.peerId);
    await composer(alice).waitFor();
    await alice.page.getByRole('button', { name: 'Search messages' }).click();
    await alice.page.getByRole('searchbox', { name: 'Search all messages...' }).fill('pelican');
    const result = alice.page.getByTestId('search-result').first();
    await result.waitFor({ timeout: 20_000 });
    assert.equal(await result.getByTestId('result-place').textContent(), 'carol');
    assert.equal(await result.locator('mark').textContent(), 'pelican');
    await result.click();

    await alice.page.getByRole('region', { name: 'Conversation with carol' }).waitFor();
    const target = messageRow(alice, 'the pelican line');
    await alice.page.locator('.message-row.highlighted').filter({ hasText: 'the pelican line' }).waitFor();
    assert.ok(await inView(alice, target), 'the message found is in view');
    assert.ok(!(await inView(alice, messageRow(alice, text(count)))), 'the view is not at the bottom');
    // The outline is brief.
    await alice.page.locator('.message-row.highlighted').waitFor({ state: 'detached', timeout: 10_000 });
    assert.ok(await inView(alice, target), 'the view stayed at the message');
  });
});
