// What the rig's test files share: a rig with its discovery server and two
// home clients that are each other's contacts, and the checks on a link.
import assert from 'node:assert/strict';
import { Rig, rigUnavailable, waitFor } from './rig.mjs';
export { waitFor };
export { openConversation, send, waitLinked } from './rigClients.mjs';
import { arrive, createIdentity, hook, leave, messageRow, openConversation, openHomeClient, send, waitLinked } from './rigClients.mjs';

/**
 * Why the rig's tests cannot run here, or null. Under CI a missing tool (or
 * a machine on the rig's ranges) fails the run; a run that is not root is skipped.
 */
export function skipReason() {
  const why = rigUnavailable();
  if (why === null) return null;
  if (process.getuid?.() !== 0) return why;
  if (process.env.CI) throw new Error(`network rig: ${why}`);
  return why;
}

/**
 * A rig, its discovery server, and alice (home A) and bob (home B) as each
 * other's contacts. `serverSecret` gives the discovery server a TURN secret
 * other than coturn's (its credentials are then refused).
 */
export async function startRig({ nat = 'cone', serverSecret } = {}) {
  const rig = new Rig();
  const parts = { rig, clients: [] };
  try {
    await rig.build();
    rig.setNat(nat);
    parts.server = await rig.startDiscovery({ secret: serverSecret });
    const alice = await openHomeClient(rig, rig.ns.ha, 'alice', parts.server.url);
    const bob = await openHomeClient(rig, rig.ns.hb, 'bob', parts.server.url);
    parts.clients.push(alice, bob);
    await Promise.all([createIdentity(alice), createIdentity(bob)]);
    await hook(alice, 'addContact', bob.peerId, 'bob');
    await hook(bob, 'addContact', alice.peerId, 'alice');
    Object.assign(parts, { alice, bob });
  } catch (error) {
    await stopRig(parts);
    throw error;
  }
  return parts;
}

export async function stopRig(parts) {
  // QUORVANE_RIG_LOG=1 keeps each page's peer-link log (to see what a failing case went through).
  if (process.env.QUORVANE_RIG_LOG) {
    for (const client of parts.clients ?? []) {
      const start = Number(client.lines[0]?.split(' ', 1)[0] ?? 0);
      const lines = client.lines.filter((l) => /\[(webrtc|discovery)\]/.test(l)).map((l) => `${Number(l.split(' ', 1)[0]) - start} ${l.slice(l.indexOf(' ') + 1, 300)}`);
      console.log(`--- ${client.label} ${client.peerId}\n${lines.join('\n')}`);
    }
  }
  for (const client of parts.clients ?? []) await client.close().catch(() => {});
  await parts.rig.teardown();
}

/** The two clients of a pair by id: the one that offers (greater id) and the one that answers. */
export function byId(a, b) {
  return a.peerId > b.peerId ? { greater: a, smaller: b } : { greater: b, smaller: a };
}

/**
 * On a quiet rig a link opens in well under a second; 15 s leaves room for a
 * loaded machine but not for a first link that failed and was offered again
 * (ICE time-out 30 s).
 */
export const LINK_WITHIN_MS = 15_000;

/** Both leave, then `first` arrives, then `second`; resolves once both show the other linked. */
export async function arriveInOrder(first, second) {
  await Promise.all([leave(first), leave(second)]);
  await arrive(first);
  await arrive(second);
  await Promise.all([waitLinked(first, second.peerId, true, LINK_WITHIN_MS), waitLinked(second, first.peerId, true, LINK_WITHIN_MS)]);
}

/** The selected pair of `client`'s link to `peer`, from `getStats`. */
export async function linkPath(client, peer) {
  let path = null;
  await waitFor(`${client.label}'s selected candidate pair`, async () => {
    path = await hook(client, 'linkPath', peer.peerId);
    return path !== null;
  }, 15_000);
  return path;
}

/** One message each way, opened by the recipient, with its receipts back to the sender. */
export async function messageBothWays(a, b, tag) {
  for (const [from, to] of [
    [a, b],
    [b, a],
  ]) {
    const text = `${tag}: ${from.label} to ${to.label}`;
    await openConversation(from, to.peerId);
    await send(from, text);
    await openConversation(to, from.peerId);
    await messageRow(to, text).getByTestId('message-body').filter({ hasText: text }).waitFor({ timeout: 30_000 });
    await messageRow(from, text).getByLabel('Read by recipient').waitFor({ timeout: 30_000 });
  }
}

/**
 * The rows of the open conversation whose body starts with `prefix`, in the
 * order shown: { id, text, status } (status: the delivery mark's title).
 */
export function shownRows(client, prefix) {
  return client.page.$$eval(
    '[data-testid="message"]',
    (rows, p) =>
      rows
        .map((row) => ({
          id: row.getAttribute('data-message-id'),
          text: row.querySelector('[data-testid="message-body"]')?.textContent?.trim() ?? '',
          status: row.querySelector('[data-testid="status"]')?.getAttribute('title') ?? null,
        }))
        .filter((row) => row.text.startsWith(p)),
    prefix,
  );
}

/** Waits until the open conversation shows the texts (or the time is up), then checks it shows each once, in order. */
export async function waitShown(client, texts, timeoutMs = 60_000) {
  const prefix = commonPrefix(texts);
  let shown = [];
  await waitFor(`${client.label} to show ${texts.length} messages`, async () => {
    shown = (await shownRows(client, prefix)).map((r) => r.text);
    return shown.length >= texts.length;
  }, timeoutMs).catch(() => {});
  if (shown.length === texts.length && shown.every((t, i) => t === texts[i])) return;
  const missing = texts.filter((t) => !shown.includes(t));
  const twice = shown.filter((t, i) => shown.indexOf(t) !== i);
  assert.fail(`${client.label} shows ${shown.length} of ${texts.length}: missing ${JSON.stringify(missing.slice(0, 10))}, twice ${JSON.stringify(twice.slice(0, 10))}, order ${JSON.stringify(shown.slice(0, 5))}...`);
}

/** Waits until every row of ours starting with `prefix` carries the mark `title`. */
export async function waitMarks(client, prefix, count, title, timeoutMs = 60_000) {
  let rows = [];
  await waitFor(`${client.label}: ${count} rows marked "${title}"`, async () => {
    rows = await shownRows(client, prefix);
    return rows.length === count && rows.every((r) => r.status === title);
  }, timeoutMs).catch((error) => {
    const marks = {};
    for (const r of rows) marks[r.status] = (marks[r.status] ?? 0) + 1;
    throw new Error(`${error.message}: ${rows.length} rows, marks ${JSON.stringify(marks)}`);
  });
}

/**
 * The direct messages `receiver` stored from `sender` whose opened text
 * starts with `prefix`, in id (send time) order: { id, text, encrypted }.
 * Sealed bodies are opened with the key the receiver holds for the sender.
 */
export function receivedTexts(receiver, sender, prefix) {
  return receiver.page.evaluate(
    async ([from, p]) => {
      const hooks = window.__quorvaneTest;
      const key = hooks.peerKey(from);
      const rows = (await hooks.command('db_get_all_messages')).filter((m) => m.senderPeerId === from);
      const out = [];
      for (const m of rows) {
        const text = m.encrypted
          ? await hooks.command('decrypt_from_peer', { remoteX25519PublicHex: key, remotePeerId: from, ciphertextHex: m.body }).catch(() => null)
          : m.body;
        if (typeof text === 'string' && text.startsWith(p)) out.push({ id: m.id, text, encrypted: m.encrypted });
      }
      return out;
    },
    [sender.peerId, prefix],
  );
}

/** The delivery status (0 stored, 1 sent, 2 delivered, 3 read) `client` holds for each message id. */
export function deliveryStatuses(client, ids) {
  return client.page.evaluate(async (wanted) => {
    const rows = await window.__quorvaneTest.command('db_get_all_messages');
    const byId = new Map(rows.map((m) => [m.id, m.deliveryStatus]));
    return wanted.map((id) => byId.get(id) ?? null);
  }, ids);
}

/** Waits until `receiver` stored every text from `sender` (or the time is up), then checks each came once, in order, sealed. */
export async function waitReceived(receiver, sender, texts, timeoutMs = 60_000) {
  const prefix = commonPrefix(texts);
  let got = [];
  await waitFor(`${receiver.label} to store ${texts.length} messages`, async () => {
    got = await receivedTexts(receiver, sender, prefix);
    return got.length >= texts.length;
  }, timeoutMs).catch(() => {});
  const shown = got.map((m) => m.text);
  if (!(shown.length === texts.length && shown.every((t, i) => t === texts[i]))) {
    const missing = texts.filter((t) => !shown.includes(t));
    const twice = shown.filter((t, i) => shown.indexOf(t) !== i);
    assert.fail(`${receiver.label} stored ${shown.length} of ${texts.length}: missing ${JSON.stringify(missing.slice(0, 10))}, twice ${JSON.stringify(twice.slice(0, 10))}`);
  }
  assert.ok(got.every((m) => m.encrypted), 'every message travelled sealed');
  return got.map((m) => m.id);
}

/** Waits until `sender` holds every id as read by the recipient. */
export async function waitAllRead(sender, ids, timeoutMs = 60_000) {
  let statuses = [];
  await waitFor(`${sender.label}: ${ids.length} messages read`, async () => {
    statuses = await deliveryStatuses(sender, ids);
    return statuses.every((s) => s === 3);
  }, timeoutMs).catch(() => {
    const counts = {};
    for (const st of statuses) counts[st] = (counts[st] ?? 0) + 1;
    assert.fail(`${sender.label}: delivery statuses ${JSON.stringify(counts)} (3 is read)`);
  });
}

function commonPrefix(texts) {
  let prefix = texts[0] ?? '';
  for (const t of texts) while (!t.startsWith(prefix)) prefix = prefix.slice(0, -1);
  return prefix;
}

export { assert };
