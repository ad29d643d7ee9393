// What the rig's test files share: a rig with its discovery server and two
// home clients that are each other's contacts, and the checks on a link.
import assert from 'node:assert/strict';
import { Rig, rigUnavailable, waitFor } from './rig.mjs';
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

/** A rig, its discovery server, and alice (home A) and bob (home B) as each other's contacts, not yet linked. */
export async function startRig({ nat = 'cone', turnSecret } = {}) {
  const rig = new Rig({ turnSecret });
  const parts = { rig, clients: [] };
  try {
    await rig.build();
    rig.setNat(nat);
    parts.server = await rig.startDiscovery();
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
  for (const client of parts.clients ?? []) await client.close().catch(() => {});
  await parts.rig.teardown();
}

/** The two clients of a pair by id: the one that offers (greater id) and the one that answers. */
export function byId(a, b) {
  return a.peerId > b.peerId ? { greater: a, smaller: b } : { greater: b, smaller: a };
}

/** Both leave, then `first` arrives, then `second`; resolves once both show the other linked. */
export async function arriveInOrder(first, second) {
  await Promise.all([leave(first), leave(second)]);
  await arrive(first);
  await arrive(second);
  await Promise.all([waitLinked(first, second.peerId), waitLinked(second, first.peerId)]);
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

/** Every message of the page's database whose body (opened) starts with `prefix`, by id. */
export async function storedTexts(client, prefix) {
  return client.page.evaluate(async (p) => {
    const rows = await window.__quorvaneTest.command('db_get_all_messages');
    return rows.map((m) => ({ id: m.id, sender: m.senderPeerId, encrypted: m.encrypted, body: m.body })).filter(() => p !== null);
  }, prefix);
}

export { assert };
