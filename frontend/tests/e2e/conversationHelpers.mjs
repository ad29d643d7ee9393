// What the conversation browser tests share: the main screen's controls by
// their names, sending through the composer, unlocking after a bridge
// restart, reading a page's database through the session's test hook,
// seeding it with quorvane-call, and recording the delivery marks a page draws.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow, waitForPeer } from './clients.mjs';
import { discoveryServer } from './discoveryServer.mjs';
import { bridgeBinary } from './harness.mjs';

const callBinary = process.env.QUORVANE_CALL ?? path.join(path.dirname(bridgeBinary), 'quorvane-call');

/** Waits until both pages show each other linked and online. */
export async function waitLinked(a, b) {
  await waitForPeer(a.page, b.peerId, { linked: true, presence: 'online' });
  await waitForPeer(b.page, a.peerId, { linked: true, presence: 'online' });
}

/** Each client holds the other as an accepted contact (a stranger's messages wait in the hold). */
export async function makeContacts(a, b) {
  await hook(a.page, 'addContact', b.peerId, b.label);
  await hook(b.page, 'addContact', a.peerId, a.label);
}

/**
 * A discovery server, a browser and two linked clients with fresh identities,
 * alice and bob, who are each other's contacts. `cleanups` takes what a test
 * adds; `close()` undoes it all.
 */
export async function startLinkedPair({ browserArgs = [], beforeLoad = null } = {}) {
  const cleanups = [];
  const browser = await launchLinkBrowser(browserArgs);
  const server = discoveryServer();
  cleanups.push(() => server.stop());
  await server.start();
  const alice = await openClient(browser, server, 'alice', cleanups, { beforeLoad });
  await createIdentity(alice, 'alice');
  const bob = await openClient(browser, server, 'bob', cleanups, { beforeLoad });
  await createIdentity(bob, 'bob');
  await makeContacts(alice, bob);
  await waitLinked(alice, bob);
  const close = async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser.close();
  };
  return { browser, server, cleanups, alice, bob, close };
}

/** Opens the direct conversation with a present peer from its sidebar row. */
export const openConversation = (client, peerId) => peerRow(client.page, peerId).getByRole('button').first().click();

export const composer = (client) => client.page.getByRole('textbox', { name: /^Message .*\.\.\.$/ });

/** The message rows whose body (not a quote of it) contains `text`. */
export const messageRow = (client, text) =>
  client.page.getByTestId('message').filter({ has: client.page.getByTestId('message-body').filter({ hasText: text }) });

export const rowById = (client, id) => client.page.locator(`[data-testid="message"][data-message-id="${id}"]`);

/** Types `text` into the open conversation's composer and sends it with Enter. */
export async function send(client, text) {
  await composer(client).fill(text);
  await composer(client).press('Enter');
}

/** The body of one row as shown, without the "(edited)" mark. */
export const shownBody = (row) =>
  row.getByTestId('message-body').evaluate((el) => {
    const copy = el.cloneNode(true);
    copy.querySelectorAll('.edited-mark').forEach((mark) => mark.remove());
    return copy.textContent;
  });

/** Unlocks the identity of a page whose bridge was restarted over the same data directory. */
export async function unlock(client, password) {
  const { page, bridge } = client;
  await page.goto(bridge.url);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Unlock' }).click();
  client.peerId = await page.getByTestId('peer-id').textContent({ timeout: 60_000 });
  return client.peerId;
}

/** Every message record the page's database holds. */
export const dbMessages = (client) => hook(client.page, 'command', 'db_get_all_messages');

/** A ULID for the wall-clock time `ms` (random part from Math.random: test records only). */
export function ulidAt(ms) {
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let time = '';
  let rest = ms;
  for (let i = 0; i < 10; i += 1) {
    time = alphabet[rest % 32] + time;
    rest = Math.floor(rest / 32);
  }
  let random = '';
  for (let i = 0; i < 16; i += 1) random += alphabet[Math.floor(Math.random() * 32)];
  return time + random;
}

/**
 * Stores `records` in the database of a data directory with `quorvane-call`
 * (the page's command channel takes some ms per call; this is a hundred
 * times faster), then sets `status` (1 sent, 2 delivered, 3 read) on all of
 * them and puts the `indexed` ones in the search index. Its bridge must be
 * stopped: one process holds a data directory.
 */
export async function seedMessages(dataDir, records, { status = 0, indexed = [] } = {}) {
  const lines = records.map((message) => JSON.stringify({ cmd: 'db_add_message', args: { message } }));
  for (const m of indexed) {
    const message = { messageId: m.id, plaintextBody: m.body, senderName: m.senderName, timestamp: m.timestamp };
    lines.push(JSON.stringify({ cmd: 'db_index_message', args: { message } }));
  }
  for (let i = 0; status > 0 && i < records.length; i += 1_000) {
    const ids = records.slice(i, i + 1_000).map((m) => m.id);
    lines.push(JSON.stringify({ cmd: 'db_mark_delivered_batch', args: { ids, status } }));
  }
  const child = spawn(callBinary, [], { env: { ...process.env, QUORVANE_DATA_DIR: dataDir }, stdio: ['pipe', 'pipe', 'pipe'] });
  const output = [];
  const errors = [];
  child.stdout.on('data', (chunk) => output.push(chunk));
  child.stderr.on('data', (chunk) => errors.push(chunk));
  child.stdin.on('error', () => {}); // an early exit is reported below
  const exited = new Promise((resolve, reject) => {
    child.once('exit', resolve);
    child.once('error', reject);
  });
  child.stdin.end(`${lines.join('\n')}\n`);
  await exited;
  const text = Buffer.concat(output).toString().trim();
  const answers = text === '' ? [] : text.split('\n');
  const failed = answers.filter((line) => !line.startsWith('{"ok"'));
  if (answers.length !== lines.length || failed.length > 0) {
    throw new Error(`seeding ${dataDir}: ${answers.length}/${lines.length} answers, ${failed.slice(0, 3).join(' ')} ${Buffer.concat(errors)}`);
  }
}

/**
 * Starts recording, in the page, each change of the delivery marks of the
 * own messages drawn (a MutationObserver, so that a mark shown for a single
 * frame is caught). `read(id)` returns the hover texts the message with that
 * id showed, in order. (A sealed body shows opened only a moment after its
 * row appears, so rows are followed by id, not by text.)
 */
export async function recordMarks(client) {
  const key = `marks-${Math.random().toString(36).slice(2)}`;
  await client.page.evaluate((name) => {
    const seen = {};
    const look = () => {
      for (const mark of document.querySelectorAll('[data-testid="message"] [data-testid="status"]')) {
        const id = mark.closest('[data-testid="message"]').getAttribute('data-message-id');
        const list = (seen[id] ??= []);
        const title = mark.getAttribute('title');
        if (list[list.length - 1] !== title) list.push(title);
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    window[name] = seen;
  }, key);
  return { read: (id) => client.page.evaluate(([name, messageId]) => (window[name][messageId] ?? []).slice(), [key, id]) };
}
