// Replication between devices of one identity, each its own bridge, data
// directory and page, against the real discovery server: a push after quick
// messages, devices that wrote while apart agreeing once linked again (rows,
// statuses, deletions, and the screens), a restart asking from its stored
// watermark, a new device catching up a history of more than 10 000 changes,
// a third device getting through the second what the first wrote before it left,
// and a page listed under our id by a server that skips the challenge.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { makeDataDir, removeDataDir } from './harness.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient } from './clients.mjs';
import { dbMessages, makeContacts, messageRow, openConversation, rowById, send, seedMessages, ulidAt } from './conversationHelpers.mjs';
import { startRawPeer } from './rawPeer.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;
const PUSHED = 'pushed sync notification to same-identity device';

/** What two devices must agree on: every stored message with its status, by id. */
const table = async (client) =>
  (await dbMessages(client)).map((m) => ({ id: m.id, body: m.body, edited: m.edited, deliveryStatus: m.deliveryStatus }));

/** The message ids a page shows in the open conversation, in order. */
const shownIds = (client) =>
  client.page.locator('[data-testid="message"]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-message-id')));

/** Drops the signals between our own devices, both ways: the page's devices stay apart. */
function keepApart(client) {
  client.relay.outgoing = (m) => (m.type === 'signal' && m.targetPeerId === client.peerId ? null : m);
  client.relay.incoming = (m) => (m.type === 'signal' && m.fromPeerId === client.peerId ? null : m);
}
function stopKeepingApart(client) {
  client.relay.outgoing = null;
  client.relay.incoming = null;
}

/** The page starts its session again (the identity stays unlocked in its core). */
async function restart(client) {
  client.log.lines.length = 0;
  await client.page.reload();
  await client.page.getByTestId('peer-id').waitFor({ timeout: 60_000 });
}

const proven = (client) => client.log.waitFor(`device proof verified for ${short(client.peerId)}`, 45_000);

describe('replication between devices of one identity', () => {
  let browser;
  let server;
  const cleanups = [];
  let counter = 0;

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  describe('two devices and a contact', () => {
    let desk;
    let laptop;
    let bob;

    before(async () => {
      const username = `ann-${++counter}`;
      bob = await openClient(browser, server, 'bob', cleanups);
      await createIdentity(bob, `bob-${counter}`);
      desk = await openClient(browser, server, 'ann-desk', cleanups);
      await createIdentity(desk, username);
      laptop = await openClient(browser, server, 'ann-laptop', cleanups);
      await createIdentity(laptop, username);
      await makeContacts(desk, bob);
      await makeContacts(laptop, bob);
      await Promise.all([proven(desk), proven(laptop)]);
    });

    it('five quick messages on one device show on the other without a reload, after a push', async () => {
      await openConversation(laptop, bob.peerId);
      await openConversation(desk, bob.peerId);
      const pushesBefore = desk.log.count(PUSHED);
      const texts = [1, 2, 3, 4, 5].map((n) => `quick ${n} ${Date.now()}`);
      for (const text of texts) await send(desk, text);
      const ids = [];
      for (const text of texts) ids.push(await messageRow(desk, text).getAttribute('data-message-id'));
      await desk.log.waitFor(PUSHED);
      // The laptop holds no key of bob's (bob links to one device of ours), so it shows them sealed: found by id.
      for (const id of ids) await rowById(laptop, id).waitFor({ timeout: 20_000 });
      assert.ok(desk.log.count(PUSHED) > pushesBefore);
      assert.equal(desk.log.count('device proof missing from') + laptop.log.count('device proof missing from'), 0);
    });

    it('devices that wrote while apart agree once linked again: rows, statuses, deletions and screens', async () => {
      // Something both hold, to delete and react to while apart.
      await send(desk, 'before apart');
      const shared = await messageRow(desk, 'before apart').getAttribute('data-message-id');
      await rowById(laptop, shared).waitFor({ timeout: 20_000 });

      keepApart(laptop);
      await restart(laptop);
      await waitUntil('the laptop connected again', async () => (await hook(laptop.page, 'summary')).connected);
      assert.ok(!(await hook(laptop.page, 'summary')).linked.includes(laptop.peerId));

      // The desk: a message, its edit, a deletion; the laptop: a message of its own.
      await openConversation(desk, bob.peerId);
      await send(desk, 'desk while apart');
      const deskRow = messageRow(desk, 'desk while apart');
      await deskRow.waitFor();
      const deskId = await deskRow.getAttribute('data-message-id');
      await hook(desk.page, 'command', 'db_edit_message', { id: deskId, newBody: 'desk edited while apart', encrypted: false, editedAt: Date.now() });
      await hook(desk.page, 'command', 'db_delete_single_message', { id: shared });
      await hook(desk.page, 'command', 'db_mark_delivered', { id: deskId, status: 3 });
      await openConversation(laptop, bob.peerId);
      const shownBefore = await shownIds(laptop);
      await send(laptop, 'laptop while apart');
      await waitUntil('the laptop shows its message', async () => (await shownIds(laptop)).length > shownBefore.length);
      const laptopId = (await shownIds(laptop)).find((id) => !shownBefore.includes(id));

      stopKeepingApart(laptop);
      await restart(laptop);
      await proven(laptop);
      // Each asked the other; both rounds end with nothing left to send.
      await waitUntil('the tables agree', async () => JSON.stringify(await table(desk)) === JSON.stringify(await table(laptop)), 45_000);
      const rows = await table(laptop);
      assert.ok(!rows.some((m) => m.id === shared), 'the deletion reached the laptop');
      const edited = rows.find((m) => m.id === deskId);
      assert.equal(edited.body, 'desk edited while apart');
      assert.equal(edited.deliveryStatus, 3);
      assert.ok((await table(desk)).some((m) => m.id === laptopId), "the laptop's message reached the desk");
      // A restarted device asks from the watermark it stored.
      assert.ok(laptop.log.has(/cr-sync-request to [0-9a-f]{8}\.\.\. from version [1-9]/));
      // The screens: the laptop draws what its table holds, the deleted message as deleted.
      await openConversation(laptop, bob.peerId);
      await rowById(laptop, deskId).waitFor();
      await waitUntil('the deleted message is not drawn', async () => !(await shownIds(laptop)).includes(shared), 20_000);
    });
  });

  it('a new device catches up a history of more than 10 000 changes in batches within the link', async () => {
    const username = `cy-${++counter}`;
    // 1 200 messages are about 14 000 changes, seeded natively before the device first starts.
    const dataDir = await makeDataDir('cy-old');
    cleanups.push(() => removeDataDir(dataDir));
    const start = Date.now() - 3_600_000;
    const records = Array.from({ length: 1_200 }, (_, i) => ({
      id: ulidAt(start + i * 1_000),
      senderPeerId: 'd'.repeat(64),
      senderName: 'cy',
      recipientPeerId: 'e'.repeat(64),
      body: `seeded ${i}`,
      timestamp: start + i * 1_000,
      encrypted: false,
      messageType: 'text',
      replyTo: '',
      expiresAt: 0,
    }));
    await seedMessages(dataDir, records, { status: 2 });
    const old = await openClient(browser, server, 'cy-old', cleanups, { dataDir });
    await createIdentity(old, username);

    const fresh = await openClient(browser, server, 'cy-new', cleanups);
    await createIdentity(fresh, username);
    await waitUntil('the whole history on the new device', async () => (await dbMessages(fresh)).length === records.length, 60_000);
    const merged = fresh.log.lines.map((line) => /merged (\d+) changes from/.exec(line)?.[1]).filter(Boolean).map(Number);
    assert.ok(merged.length > 1, 'more than one batch');
    assert.ok(merged.reduce((a, b) => a + b, 0) > 10_000);
    assert.ok(merged.every((n) => n <= 10_000));
    assert.equal(fresh.log.count('rejected oversized cr-sync-response'), 0);
    assert.equal(old.log.count('send refused to'), 0, 'no batch was over the link');
  });

  it('a third device gets, through the second, what the first wrote before its page closed (tagged own-device signals)', async () => {
    const username = `tri-${++counter}`;
    const dataDir = await makeDataDir('tri-1');
    cleanups.push(() => removeDataDir(dataDir));
    const start = Date.now() - 3_600_000;
    const records = Array.from({ length: 40 }, (_, i) => ({
      id: ulidAt(start + i * 1_000),
      senderPeerId: 'd'.repeat(64),
      senderName: 'tri',
      recipientPeerId: 'e'.repeat(64),
      body: `written on the first device ${i}`,
      timestamp: start + i * 1_000,
      encrypted: false,
      messageType: 'text',
      replyTo: '',
      expiresAt: 0,
    }));
    await seedMessages(dataDir, records, { status: 2 });
    const first = await openClient(browser, server, 'tri-1', cleanups, { dataDir });
    await createIdentity(first, username);
    const second = await openClient(browser, server, 'tri-2', cleanups);
    await createIdentity(second, username);
    await waitUntil('the history on the second device', async () => (await dbMessages(second)).length === records.length, 45_000);
    // The first device's page closes for good; the third never meets it. Its
    // registration stays on the server for a while, and the second device's
    // link to it goes down rather than closing.
    await first.context.close();
    await second.log.waitFor(`link to ${short(second.peerId)} is down`, 20_000);
    const third = await openClient(browser, server, 'tri-3', cleanups);
    await createIdentity(third, username);
    await waitUntil('the first device’s history on the third', async () => (await dbMessages(third)).length === records.length, 45_000);
    assert.deepEqual(await table(third), await table(second));
    // The third's offer took over the second's link to the page that is gone.
    assert.equal(second.log.count('replaces the own link to device'), 1);

    // Signals between the two carry their device ids; whichever offered (both may,
    // and the collision rule picks one), the other side's later signals name it.
    const own = (messages, key) =>
      messages.filter((m) => m.type === 'signal' && m[key] === third.peerId).map((m) => m.payload);
    const sent = own(third.relay.sent, 'targetPeerId');
    const received = own(third.relay.received, 'fromPeerId');
    const device = sent[0]?.fromDevice;
    const other = received[0]?.fromDevice;
    assert.match(device ?? '', /^[0-9a-f-]{36}$/);
    assert.match(other ?? '', /^[0-9a-f-]{36}$/);
    assert.notEqual(device, other);
    assert.ok(sent.every((p) => p.fromDevice === device && [undefined, other].includes(p.toDevice)));
    assert.ok(received.every((p) => p.fromDevice === other && [undefined, device].includes(p.toDevice)));
    assert.ok(sent.some((p) => p.toDevice === other) || received.some((p) => p.toDevice === device));
  });

  it('a page listed under our id by a server that skips the challenge gets only our key exchange and proof, and merges nothing into us', async () => {
    const dave = await openClient(browser, server, 'dave', cleanups);
    const raw = await startRawPeer(browser, { serverUrl: server.url, displayName: 'impostor', offers: 'never' });
    cleanups.push(raw.close);
    const swap = (id) => (peerId) => (peerId === raw.peerId ? id : peerId);
    let ownId = null;
    dave.relay.incoming = (m) => {
      if (!ownId) return m;
      const to = swap(ownId);
      if (m.type === 'peer-list') return { ...m, peers: m.peers.map((p) => ({ ...p, peerId: to(p.peerId) })) };
      if (m.type === 'peer-joined') return { ...m, peer: { ...m.peer, peerId: to(m.peer.peerId) } };
      if (m.type === 'peer-left') return { ...m, peerId: to(m.peerId) };
      if (m.type === 'signal') return { ...m, fromPeerId: to(m.fromPeerId) };
      return m;
    };
    dave.relay.outgoing = (m) => {
      if (m.type === 'register') ownId = m.peerId;
      return m.type === 'signal' && m.targetPeerId === ownId ? { ...m, targetPeerId: raw.peerId } : m;
    };
    await createIdentity(dave, `dave-${++counter}`);
    await waitUntil('the impostor link', () => raw.isOpen(dave.peerId), 45_000);
    const before = (await dbMessages(dave)).length;
    const id = ulidAt(Date.now());
    const changes = [
      { table: 'messages', pk: `'${id}'`, cid: '-1', val: null, colVersion: 1, dbVersion: 1, siteId: 'AB'.repeat(16), cl: 1, seq: 0 },
      { table: 'messages', pk: `'${id}'`, cid: 'body', val: 'planted', colVersion: 1, dbVersion: 1, siteId: 'AB'.repeat(16), cl: 1, seq: 1 },
    ];
    await raw.send(dave.peerId, JSON.stringify({ type: 'cr-sync-request', v: 1, siteId: 'AB'.repeat(16), sinceVersion: 0 }));
    await raw.send(dave.peerId, JSON.stringify({ type: 'cr-sync-response', v: 1, changes, dbVersion: 0 }));
    await raw.send(dave.peerId, JSON.stringify({ type: 'cr-sync-push', v: 1 }));
    await waitUntil('all three refused', () => dave.log.count(`device proof missing from ${short(dave.peerId)}`) >= 3);
    // The raw peer also hears from the file's other pages: only what came from dave counts.
    const received = (await raw.received()).filter((r) => r.from === dave.peerId).map((r) => JSON.parse(r.data).type);
    assert.deepEqual([...new Set(received)].sort(), ['device-proof', 'key-exchange']);
    assert.equal((await dbMessages(dave)).length, before);
    assert.equal(dave.log.count('merged '), 0);
  });
});
