// The sidebar as a list of conversations, between three real Chromium pages
// (alice, bob and carol), each over its own bridge and data directory,
// through the real discovery server: one row per person however many ways
// alice knows them, the order by latest activity, the opened preview and the
// unread count on each row and in the window title, the jump by name with
// Ctrl+K from the keyboard alone, and no line of the sidebar cut off or
// scrolling sideways at any width. The checks run in order over one set-up.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, launchLinkBrowser, openClient, peerRow, waitForPeer } from './clients.mjs';
import { composer, openConversation, send } from './conversationHelpers.mjs';

// The longest user name set-up takes (50 characters): the sidebar cuts it, never the layout.
const CAROL = 'carol-whose-name-runs-on-well-past-the-sidebar-end';

const conversationRows = (c) => c.page.locator('[data-testid="conversation"]');
const rowOf = (c, peerId) => c.page.locator(`[data-testid="conversation"][data-peer-id="${peerId}"]`);
const order = (c) => conversationRows(c).evaluateAll((rows) => rows.map((row) => row.getAttribute('data-conversation-id')));
const previewOf = (c, peerId) => rowOf(c, peerId).getByTestId('preview').textContent();
const badgeOf = async (c, peerId) => {
  const badge = rowOf(c, peerId).getByTestId('unread');
  return (await badge.count()) === 0 ? null : badge.textContent();
};

/** Waits until the page's conversation rows stand in this order. */
async function waitForOrder(c, ids) {
  let last;
  await waitUntil(`conversations in the order ${ids.map((id) => id.slice(0, 8)).join(', ')}`, async () => {
    last = await order(c);
    return JSON.stringify(last) === JSON.stringify(ids);
  }).catch(() => assert.fail(`order: ${JSON.stringify(last)}`));
}

async function waitForTitle(c, title) {
  let last;
  await waitUntil(`the title "${title}"`, async () => (last = await c.page.title()) === title).catch(() => assert.fail(`title: ${JSON.stringify(last)}`));
}

/**
 * What the sidebar shows cut off or sideways: the sidebar or its scroller
 * wider than itself, an element that reaches past its edge, or a box that
 * hides text without an ellipsis. Text inside a box that cuts with an
 * ellipsis is that box's to cut.
 */
function sidebarOverflow() {
  const nav = document.querySelector('nav.sidebar');
  const problems = [];
  const edge = nav.getBoundingClientRect();
  for (const box of [nav, nav.querySelector('.sidebar-scroll')]) {
    if (box.scrollWidth > box.clientWidth) problems.push(`${box.className} is ${box.scrollWidth} wide in ${box.clientWidth}`);
  }
  const cutsWithEllipsis = (el) => {
    const style = getComputedStyle(el);
    return style.overflowX === 'hidden' && style.textOverflow === 'ellipsis';
  };
  const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}${el.dataset.testid ? `[${el.dataset.testid}]` : ''}`;
  for (const el of nav.querySelectorAll('*')) {
    if (el.closest('.sr-only') || el.getClientRects().length === 0) continue;
    let inside = el.parentElement;
    while (inside && inside !== nav && !cutsWithEllipsis(inside)) inside = inside.parentElement;
    if (inside && inside !== nav) continue;
    const rect = el.getBoundingClientRect();
    if (rect.left < edge.left - 0.5 || rect.right > edge.right + 0.5) problems.push(`${name(el)} spans ${rect.left}..${rect.right} in ${edge.left}..${edge.right}`);
    const style = getComputedStyle(el);
    if (style.overflowX === 'hidden' && el.scrollWidth > el.clientWidth + 1 && !cutsWithEllipsis(el) && !el.classList.contains('sidebar-scroll')) {
      problems.push(`${name(el)} hides ${el.scrollWidth - el.clientWidth}px without an ellipsis`);
    }
  }
  return problems;
}

describe('the sidebar as a list of conversations', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  let bob;
  let carol;

  async function client(name) {
    const c = await openClient(browser, server, name, cleanups);
    await createIdentity(c, name);
    return c;
  }

  /** `from` asks `to` to be a contact from its network row; `to` accepts. */
  async function befriend(from, to) {
    await peerRow(from.page, to.peerId).getByRole('button', { name: 'Send contact request' }).click();
    const request = to.page.locator(`[data-testid="contact-request"][data-peer-id="${from.peerId}"]`);
    await request.getByRole('button', { name: 'Accept' }).click();
    await rowOf(from, to.peerId).and(from.page.locator('[data-contact="accepted"]')).waitFor();
    await rowOf(to, from.peerId).and(to.page.locator('[data-contact="accepted"]')).waitFor();
  }

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await client('alice');
    bob = await client('bob');
    carol = await client(CAROL);
    for (const a of [alice, bob, carol]) for (const b of [alice, bob, carol]) if (a !== b) await waitForPeer(a.page, b.peerId, { linked: true, presence: 'online' });
    await befriend(alice, bob);
    await befriend(alice, carol);
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  it('lists a contact who is online once, among the conversations, and present strangers in their own section', async () => {
    for (const peerId of [bob.peerId, carol.peerId]) {
      assert.equal(await rowOf(alice, peerId).count(), 1);
      assert.equal(await rowOf(alice, peerId).getAttribute('data-presence'), 'online');
    }
    assert.equal(await conversationRows(alice).count(), 2);
    // Bob and carol are no contacts of each other: each is the other's present stranger.
    await bob.page.locator(`section[aria-label="others online"] [data-testid="stranger"][data-peer-id="${carol.peerId}"]`).waitFor();
    assert.equal(await rowOf(bob, carol.peerId).count(), 0);
    assert.equal(await alice.page.locator('[data-testid="stranger"]').count(), 0);
    await waitForTitle(alice, 'quorvane');
  });

  it('orders the conversations by their latest message, with its opened text and the unread count on the row and in the title', async () => {
    await openConversation(bob, alice.peerId);
    await send(bob, 'first from bob');
    await waitUntil('bob\'s message counted unread', async () => (await badgeOf(alice, bob.peerId)) === '1');
    await openConversation(carol, alice.peerId);
    await send(carol, 'hello from carol, sealed');
    await waitForOrder(alice, [carol.peerId, bob.peerId]);
    await waitUntil('carol\'s preview', async () => (await previewOf(alice, carol.peerId)) === 'hello from carol, sealed');
    assert.equal(await previewOf(alice, bob.peerId), 'first from bob');
    assert.equal(await badgeOf(alice, carol.peerId), '1');
    await waitForTitle(alice, '(2) quorvane');

    await send(bob, 'second from bob');
    await send(bob, 'third from bob');
    await waitForOrder(alice, [bob.peerId, carol.peerId]);
    await waitUntil('bob\'s newest preview', async () => (await previewOf(alice, bob.peerId)) === 'third from bob');
    assert.equal(await badgeOf(alice, bob.peerId), '3');
    await waitForTitle(alice, '(4) quorvane');
    // Still one row each, and the senders see their own words on alice's row.
    assert.equal(await conversationRows(alice).count(), 2);
    await waitUntil('bob\'s own row for alice', async () => (await previewOf(bob, alice.peerId)) === 'You: third from bob');
  });

  it('Ctrl+K jumps to a conversation by name with the keyboard alone; Escape closes the box', async () => {
    const { page } = alice;
    await page.keyboard.press('Control+K');
    const box = page.getByRole('textbox', { name: 'Jump to a conversation' });
    await box.waitFor();
    assert.equal(await box.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('CAR');
    await waitForOrder(alice, [carol.peerId]);
    await page.keyboard.press('Enter');
    await page.getByRole('region', { name: `Conversation with ${CAROL}` }).waitFor();
    await box.waitFor({ state: 'detached' });
    // Opened, it is read: its count leaves the row and the title; the composer has the focus.
    await waitForTitle(alice, '(3) quorvane');
    assert.equal(await badgeOf(alice, carol.peerId), null);
    assert.equal(await composer(alice).evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('hi carol, from the keyboard');
    await page.keyboard.press('Enter');
    await waitUntil('alice\'s answer on carol\'s row for her', async () => (await previewOf(carol, alice.peerId)) === 'hi carol, from the keyboard');
    await waitForOrder(alice, [carol.peerId, bob.peerId]);

    await page.keyboard.press('Control+K');
    await box.waitFor();
    await page.keyboard.type('nobody by that name');
    await page.getByText('No conversation found').waitFor();
    await page.keyboard.press('Escape');
    await box.waitFor({ state: 'detached' });
    assert.equal(await composer(alice).evaluate((el) => el === document.activeElement), true);
    assert.equal(await conversationRows(alice).count(), 2);
  });

  it('cuts nothing off and scrolls nothing sideways, at any width', async () => {
    await send(bob, `a word without an end: ${'x'.repeat(400)}`);
    await waitUntil('the long word on alice\'s row for bob', async () => (await previewOf(alice, bob.peerId))?.startsWith('a word without an end: xxx'));
    // Alice's rows carry the long name and the long word; bob's list has carol's long name among the strangers.
    for (const c of [alice, bob]) {
      for (const width of [1280, 800, 641, 639, 480, 320]) {
        await c.page.setViewportSize({ width, height: 720 });
        if ((await c.page.locator('nav.sidebar').count()) === 0) await c.page.getByRole('button', { name: 'Open sidebar' }).click();
        await c.page.locator('nav.sidebar').waitFor();
        assert.deepEqual(await c.page.evaluate(sidebarOverflow), [], `${c.label} at ${width} px`);
      }
      await c.page.setViewportSize({ width: 1280, height: 720 });
    }
  });
});
