// Groups between three real Chromium pages (alice, bob, carol), each over its
// own bridge and data directory, through the real discovery server: making a
// group from the sidebar, sealed group messages, the creator's removal and
// rekey, forged removals and keys refused, members offline at creation or
// during a removal, and a member who left. One set-up serves every check.
//
// Every text a page puts on a data channel that concerns groups is recorded
// (the channel's own send, wrapped before the front end loads), so the
// invitations can be checked for a key in plain.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow, waitForPeer } from './clients.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;

/** Records the group envelopes the page sends on any data channel. */
async function recordGroupSends(page, sent) {
  await page.exposeBinding('__recordGroupSend', (_source, text) => {
    sent.push(JSON.parse(text));
  });
  await page.addInitScript(() => {
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      if (typeof data === 'string' && data.includes('"type":"group-')) void window.__recordGroupSend(data);
      return send.call(this, data);
    };
  });
}

describe('groups', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  let bob;
  let carol;
  let crew; // the first group's id
  const crewMessages = {};
  let afterRemoval; // the id of the first message carol must never get

  async function client(name) {
    const sent = [];
    const c = await openClient(browser, server, name, cleanups, { beforeLoad: (page) => recordGroupSends(page, sent) });
    c.sent = sent;
    await createIdentity(c, name);
    return c;
  }

  async function allLinked(clients) {
    for (const a of clients) for (const b of clients) if (a !== b) await waitForPeer(a.page, b.peerId, { linked: true });
  }

  /**
   * Takes the page off the network (its session ends) until `online`. A peer
   * that was linked stays listed, not linked; one never linked in the other
   * page's session (after a reload there) leaves the list: either counts.
   */
  async function offline(c, seenBy) {
    await c.page.goto('about:blank');
    for (const other of seenBy) {
      await peerRow(other.page, c.peerId).and(other.page.locator('[data-linked="true"]')).waitFor({ state: 'detached', timeout: 45_000 });
    }
  }
  async function online(c) {
    await c.page.goto(c.bridge.url);
    await c.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
  }

  const state = (c, groupId) => hook(c.page, 'groupState', groupId);
  const groupRow = (c, name) =>
    c.page
      .locator('[data-testid="conversation"][data-kind="group"]')
      .filter({ has: c.page.getByTestId('conversation-name').getByText(name, { exact: true }) })
      .getByRole('button');
  const composer = (c, name) => c.page.getByRole('textbox', { name: `Message ${name}...` });
  const message = (c, text) => c.page.getByTestId('message').filter({ hasText: text });
  const member = (c, peerId) => c.page.locator(`[data-testid="group-member"][data-peer-id="${peerId}"]`);

  async function openGroup(c, name) {
    await groupRow(c, name).click();
    await c.page.getByRole('heading', { name, exact: true }).waitFor();
  }
  async function openMembers(c) {
    await c.page.getByRole('button', { name: /^\d+ members$/ }).click();
  }
  async function say(c, name, text) {
    await composer(c, name).fill(text);
    await composer(c, name).press('Enter');
  }
  /** Waits until the page shows the message opened; returns its id. */
  async function reads(c, text) {
    const row = message(c, text);
    await row.getByTestId('message-body').filter({ hasText: text }).waitFor({ timeout: 20_000 });
    return row.getAttribute('data-message-id');
  }
  async function makeGroup(c, name, peerIds) {
    await c.page.getByRole('button', { name: '+ New group' }).click();
    await c.page.getByPlaceholder('Group name...').fill(name);
    for (const id of peerIds) await c.page.locator(`[data-testid="group-candidate"][data-peer-id="${id}"] input`).check();
    const before = await hook(c.page, 'groupIds');
    await c.page.getByRole('button', { name: 'Create' }).click();
    await c.page.getByRole('heading', { name, exact: true }).waitFor();
    const [id] = (await hook(c.page, 'groupIds')).filter((g) => !before.includes(g));
    assert.ok(id, 'the group was made');
    return id;
  }
  /**
   * Waits until `to` has handled what `from` sent it so far. A direct message goes behind it:
   * sealed through `from`'s command queue, on the same ordered link, and stored through `to`'s
   * queue before its receipt comes back; an invitation before it has been opened by then.
   */
  async function handledBy(from, to) {
    const text = `behind everything ${randomBytes(4).toString('hex')}`;
    await peerRow(from.page, to.peerId).getByRole('button').first().click();
    const box = from.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ });
    await box.fill(text);
    await box.press('Enter');
    await message(from, text)
      .locator('[data-testid="status"]:is([data-status="delivered"], [data-status="read"])')
      .waitFor({ timeout: 20_000 });
  }
  async function holdsKey(c, groupId, key, what) {
    await waitUntil(what, async () => (await state(c, groupId))?.key === key, 30_000);
  }
  const invitations = (c) => c.sent.filter((e) => e.type === 'group-invite');
  const command = (c, name, args = {}) => hook(c.page, 'command', name, args);
  const unseal = (c, sealed) => command(c, 'decrypt_at_rest', { ciphertextHex: sealed });
  /** Whether the database holds `current` as the group's key and `earlier` among its earlier keys. */
  async function storedKeys(c, groupId, [earlier, current]) {
    const row = (await command(c, 'db_get_all_group_keys')).find((k) => k.groupId === groupId);
    if (!row || (await unseal(c, row.symmetricKey)) !== current) return false;
    const history = JSON.parse((await command(c, 'db_get_app_setting', { key: 'group_key_history_v1' })) ?? '{}');
    for (const sealed of history[groupId] ?? []) if ((await unseal(c, sealed)) === earlier) return true;
    return false;
  }

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await client('alice');
    bob = await client('bob');
    carol = await client('carol');
    await allLinked([alice, bob, carol]);
    // Only a contact brings one into a group, and only a contact's direct messages are shown.
    for (const a of [alice, bob, carol]) for (const b of [alice, bob, carol]) if (a !== b) await hook(a.page, 'addContact', b.peerId, b.label);
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  it('alice makes a group with bob and carol: all three read each other, and no invitation carries the key in plain', async () => {
    crew = await makeGroup(alice, 'crew', [bob.peerId, carol.peerId]);
    await alice.page.getByRole('button', { name: '3 members' }).waitFor();
    const made = await state(alice, crew);
    assert.deepEqual(made.members, [alice.peerId, bob.peerId, carol.peerId]);
    assert.equal(made.creatorPeerId, alice.peerId);
    assert.match(made.key, /^[0-9a-f]{64}$/);
    await holdsKey(bob, crew, made.key, 'bob to hold the key');
    await holdsKey(carol, crew, made.key, 'carol to hold the key');

    const sent = invitations(alice);
    assert.ok(sent.length >= 2, JSON.stringify(sent)); // one per member, again if a link opens anew
    for (const invite of sent) {
      assert.ok(!('groupKey' in invite), 'no invitation carries groupKey');
      assert.match(invite.encryptedGroupKey, /^[0-9a-f]+$/);
      assert.ok(!invite.encryptedGroupKey.includes(made.key), 'the sealed key does not contain the key');
      assert.equal(invite.group.creatorPeerId, alice.peerId);
    }

    await say(alice, 'crew', 'hello crew from alice');
    for (const c of [bob, carol]) {
      await openGroup(c, 'crew');
      await reads(c, 'hello crew from alice');
    }
    await say(bob, 'crew', 'bob here');
    await say(carol, 'crew', 'carol here');
    for (const c of [alice, bob, carol]) {
      for (const text of ['hello crew from alice', 'bob here', 'carol here']) crewMessages[text] = await reads(c, text);
    }
    // bob and carol read it, through the paced receipt sender.
    await message(alice, 'hello crew from alice').locator('[data-testid="status"][data-status="read"]').waitFor({ timeout: 20_000 });
    // They travelled and are stored sealed.
    for (const [text, id] of Object.entries(crewMessages)) {
      const held = await hook(bob.page, 'message', id);
      assert.equal(held.encrypted, true);
      assert.ok(!held.body.includes(text));
    }
  });

  it("carol's forged removal of bob and her invitation with a new key are refused: bob stays, keys unchanged", async () => {
    const before = await state(bob, crew);
    const forgedKey = randomBytes(32).toString('hex');
    const removal = JSON.stringify({ type: 'group-member-removed', v: 1, groupId: crew, removedPeerId: bob.peerId });
    assert.equal(await hook(carol.page, 'rawSend', bob.peerId, removal), true);
    const invite = await hook(carol.page, 'groupInvite', bob.peerId, crew, forgedKey);
    assert.ok(JSON.parse(invite).encryptedGroupKey, 'the forged key is sealed for bob as a real invitation is');
    assert.equal(await hook(carol.page, 'rawSend', bob.peerId, invite), true);

    await bob.log.waitFor(`rejected group-member-removed from ${short(carol.peerId)} — not the group creator`);
    await bob.log.waitFor(`rejected group key from ${short(carol.peerId)} — not the group creator`);
    const after = await state(bob, crew);
    assert.deepEqual(after.members, before.members);
    assert.ok(after.members.includes(bob.peerId));
    assert.equal(after.key, before.key);
    assert.deepEqual(after.keys, before.keys, 'the forged key is not even kept for history');
    assert.equal(await member(bob, bob.peerId).count(), 0, 'the member list is closed');
    await openMembers(bob);
    await member(bob, bob.peerId).waitFor();
  });

  it('only the creator is offered "Remove"; removing carol rekeys: later messages never reach her and do not open with her key; older ones read after a reload', async () => {
    // bob (not the creator) sees the members, "Leave group", and no "Remove".
    await bob.page.getByRole('button', { name: 'Leave group' }).waitFor();
    assert.equal(await bob.page.getByRole('button', { name: /^Remove / }).count(), 0);

    const oldKey = (await state(alice, crew)).key;
    await openMembers(alice);
    assert.equal(await alice.page.getByRole('button', { name: /^Remove / }).count(), 2);
    assert.equal(await member(alice, alice.peerId).getByRole('button').count(), 0, 'no "Remove" for oneself');
    await member(alice, carol.peerId).getByRole('button', { name: /^Remove / }).click();
    await alice.page.getByRole('button', { name: '2 members' }).waitFor();

    await alice.log.waitFor(`rotated group key after removing ${short(carol.peerId)}`);
    const rekeyed = await state(alice, crew);
    assert.notEqual(rekeyed.key, oldKey);
    assert.deepEqual(rekeyed.members, [alice.peerId, bob.peerId]);
    await holdsKey(bob, crew, rekeyed.key, 'bob to hold the new key');
    assert.ok(invitations(alice).every((e) => !('groupKey' in e)));

    await say(alice, 'crew', 'after carol left');
    const later = await reads(bob, 'after carol left');
    afterRemoval = later;
    const sealed = (await hook(bob.page, 'message', later)).body;
    await handledBy(alice, carol);
    // The removal is announced to the members that remain: carol's copy keeps its list and its old key.
    assert.deepEqual((await state(carol, crew)).keys, [oldKey], 'carol never got the new key');
    assert.equal(await hook(carol.page, 'message', later), null, 'the message never reached carol');
    assert.equal(await message(carol, 'after carol left').count(), 0);
    assert.equal(await hook(carol.page, 'openGroupBody', crew, sealed), null, "carol's keys do not open it");
    assert.equal(await hook(bob.page, 'openGroupBody', crew, sealed), 'after carol left');

    // After a reload bob still reads the messages sealed under the old key.
    await bob.page.reload();
    await bob.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    await openGroup(bob, 'crew');
    for (const text of ['hello crew from alice', 'bob here', 'carol here', 'after carol left']) await reads(bob, text);
    const reloaded = await state(bob, crew);
    assert.equal(reloaded.key, rekeyed.key);
    assert.ok(reloaded.keys.includes(oldKey), 'the earlier key is kept for history');
  });

  it('offline at creation gets the sealed key on linking; offline during a removal gets the new key once the creator is online; one who left is not re-added', async () => {
    // bob reloaded at the end of the last check: everyone is linked again first.
    await allLinked([alice, bob, carol]);
    // carol is offline while alice makes "later" with bob and her (an accepted contact).
    await offline(carol, [alice, bob]);
    await hook(alice.page, 'addContact', carol.peerId, 'carol');
    const later = await makeGroup(alice, 'later', [bob.peerId, carol.peerId]);
    const first = (await state(alice, later)).key;
    await holdsKey(bob, later, first, 'bob to hold the key of "later"');
    const sentBefore = invitations(alice).length;
    await online(carol);
    await allLinked([alice, bob, carol]);
    await holdsKey(carol, later, first, 'carol to get the key on linking');
    const toCarol = invitations(alice).slice(sentBefore).filter((e) => e.group.id === later);
    assert.ok(toCarol.length >= 1, 'the invitation went when the link opened');
    assert.ok(toCarol.every((e) => e.encryptedGroupKey && !('groupKey' in e)));

    // bob is offline while alice removes carol; alice then leaves too, and bob
    // comes back to carol only: he keeps the old key until alice is back.
    await offline(bob, [alice, carol]);
    await openGroup(alice, 'later');
    await openMembers(alice);
    await member(alice, carol.peerId).getByRole('button', { name: /^Remove / }).click();
    await alice.page.getByRole('button', { name: '2 members' }).waitFor();
    await waitUntil('the new key of "later"', async () => (await state(alice, later)).key !== first);
    const second = (await state(alice, later)).key;
    await waitUntil('the new key and its history to be stored', () => storedKeys(alice, later, [first, second]), 30_000);
    await offline(alice, [carol]);
    await online(bob);
    await waitForPeer(bob.page, carol.peerId, { linked: true });
    await handledBy(carol, bob);
    assert.equal((await state(bob, later)).key, first, 'no one but the creator hands out the new key');
    await online(alice);
    await allLinked([alice, bob, carol]);
    await holdsKey(bob, later, second, 'bob to get the new key from alice');
    assert.deepEqual((await state(bob, later)).members, [alice.peerId, bob.peerId], "the creator's list narrows bob's");
    assert.equal((await state(carol, later)).key, first);

    // bob leaves, after being asked; an invitation that still lists him is ignored.
    await openGroup(bob, 'later');
    await openMembers(bob);
    await bob.page.getByRole('button', { name: 'Leave group' }).click();
    await bob.page.getByText('Leave this group?').waitFor();
    await bob.page.getByRole('button', { name: 'Yes' }).click();
    await waitUntil('bob to leave', async () => !(await hook(bob.page, 'groupIds')).includes(later));
    await waitUntil('alice to see bob leave', async () => !(await state(alice, later)).members.includes(bob.peerId));

    const reinvite = JSON.parse(await hook(alice.page, 'groupInvite', bob.peerId, later));
    reinvite.group.members = [alice.peerId, bob.peerId];
    assert.equal(await hook(alice.page, 'rawSend', bob.peerId, JSON.stringify(reinvite)), true);
    await bob.log.waitFor(`ignored invitation to ${short(later)} from ${short(alice.peerId)} — we left that group`);
    await bob.page.reload();
    await bob.page.getByTestId('peer-id').waitFor({ state: 'attached', timeout: 30_000 });
    await allLinked([alice, bob]);
    await handledBy(alice, bob);
    assert.ok(!(await hook(bob.page, 'groupIds')).includes(later), 'not re-added, not even after a reload');
    assert.equal(await groupRow(bob, 'later').count(), 0);
    assert.equal(await groupRow(bob, 'crew').count(), 1);

    // carol linked again since her removal: the history catch-up never handed her the later message.
    assert.equal(await hook(carol.page, 'message', afterRemoval), null);
    for (const c of [alice, bob, carol]) {
      assert.ok(invitations(c).every((e) => !('groupKey' in e)), `${c.label}: no invitation carries groupKey`);
    }
  });
});
