// The main screen with a conversation open, as a person sees it in a real
// browser on a machine without an emoji font of its own (this one has none):
// emoji drawn in colour by the bundled font, AA colour contrast in both
// themes, and drafts that outlive a reload.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { contrastFailures, showScheme } from './contrast.mjs';
import { composer, messageRow, openConversation, send, startLinkedPair, waitLinked } from './conversationHelpers.mjs';
import { colouredShare, decodePng } from './pixels.mjs';

const PARTY = '🎉';
const HEART = '❤️';

/** Waits until the page has loaded the bundled emoji font (it loads once an emoji is drawn). */
const emojiFontLoaded = (page) =>
  page.waitForFunction(() => [...document.fonts].some((face) => face.family.replace(/["']/g, '') === 'Quorvane Emoji' && face.status === 'loaded'));

/**
 * The share of clearly coloured pixels in the box where `text` is drawn inside
 * the first element `selector` matches (the box of those characters alone).
 */
async function colourIn(page, selector, text) {
  const box = await page.evaluate(
    ([css, wanted]) => {
      const host = document.querySelector(css);
      if (!host) return null;
      const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(wanted);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + wanted.length);
        const { x, y, width, height } = range.getBoundingClientRect();
        return { x, y, width, height };
      }
      return null;
    },
    [selector, text],
  );
  assert.ok(box && box.width > 0 && box.height > 0, `${text} is drawn in ${selector}`);
  const shot = await page.screenshot({ clip: box });
  return colouredShare(decodePng(shot));
}

describe('the conversation screen as a person sees it', () => {
  let pair;

  before(async () => {
    pair = await startLinkedPair();
    const { alice, bob } = pair;
    for (const client of [alice, bob]) await client.page.setViewportSize({ width: 1000, height: 700 });
    await openConversation(alice, bob.peerId);
    await send(alice, `party ${PARTY} and love ${HEART} for everyone`);
    await openConversation(bob, alice.peerId);
    await messageRow(bob, 'party').waitFor();
    // Bob has read it: alice's row shows the read mark.
    await alice.page.locator('[data-testid="status"][data-status="read"]').waitFor();
    await send(bob, 'plain words back');
    await messageRow(alice, 'plain words back').waitFor();
  });
  after(async () => {
    await pair?.close();
  });

  it('draws emoji in colour in a message row, its reaction chips and the reaction picker', async (t) => {
    const { alice, bob } = pair;
    const row = messageRow(bob, 'party');
    await row.hover();
    await row.getByRole('button', { name: 'React to message' }).click();
    await bob.page.getByRole('button', { name: `React with ${PARTY}` }).click();
    await messageRow(alice, 'party').getByRole('button', { name: `${PARTY} reaction (1)` }).waitFor();
    await bob.page.mouse.move(0, 0);

    for (const client of [alice, bob]) await emojiFontLoaded(client.page);
    const rowId = await messageRow(alice, 'party').getAttribute('data-message-id');
    const body = `[data-message-id="${rowId}"] [data-testid="message-body"]`;
    const inRow = { party: await colourIn(alice.page, body, PARTY), heart: await colourIn(alice.page, body, HEART) };
    const plain = await colourIn(alice.page, body, 'party');
    const chip = await colourIn(alice.page, `[data-message-id="${rowId}"] .reaction-chip`, PARTY);

    await messageRow(alice, 'party').hover();
    await messageRow(alice, 'party').getByRole('button', { name: 'React to message' }).click();
    const picker = await colourIn(alice.page, `[data-message-id="${rowId}"] .reaction-picker`, HEART);
    await alice.page.keyboard.press('Escape');

    const shares = { ...inRow, chip, picker, plain };
    t.diagnostic(`coloured share of each box: ${JSON.stringify(shares)}`);
    for (const [where, share] of Object.entries({ ...inRow, chip, picker })) {
      assert.ok(share > 0.1, `${where}: ${(share * 100).toFixed(1)} % of its box is coloured (${JSON.stringify(shares)})`);
    }
    assert.ok(plain < 0.01, `plain text stays in the text colour (${JSON.stringify(shares)})`);
  });

  it('keeps AA contrast with a conversation open, presence and read marks included, in both themes', async () => {
    const { alice, bob } = pair;
    for (const client of [alice, bob]) {
      await client.page.mouse.move(0, 0);
      for (const scheme of ['light', 'dark']) {
        await showScheme(client.page, scheme);
        assert.deepEqual(await contrastFailures(client.page), [], `${client.label}, ${scheme}`);
      }
    }
    // What the check covered: the read mark and the presence word are on screen.
    assert.equal(await alice.page.locator('[data-status="read"]').count(), 1);
    assert.equal(await alice.page.getByTestId('presence').first().textContent(), 'online');
  });

  it('keeps a draft across a reload of the app, and forgets it once sent', async () => {
    const { alice, bob } = pair;
    await composer(alice).fill('half a thought');
    await alice.page.reload();
    await waitLinked(alice, bob);
    await openConversation(alice, bob.peerId);
    assert.equal(await composer(alice).inputValue(), 'half a thought');

    await composer(alice).press('End');
    await composer(alice).pressSequentially(', finished');
    await composer(alice).press('Enter');
    await messageRow(bob, 'half a thought, finished').waitFor();
    assert.equal(await composer(alice).inputValue(), '');

    await alice.page.reload();
    await openConversation(alice, bob.peerId);
    await messageRow(alice, 'half a thought, finished').waitFor();
    assert.equal(await composer(alice).inputValue(), '');
  });
});
