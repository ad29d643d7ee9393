// What the conversation browser tests share: the main screen's controls by
// their names, sending through the composer, unlocking after a bridge
// restart, reading and seeding a page's database through the session's
// test hook, and recording the delivery marks a page draws.
import { hook, peerRow } from './clients.mjs';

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
 * Stores `records` in the page's database through its command channel, a
 * few hundred calls in flight at a time; `status` (1 sent, 2 delivered,
 * 3 read) is then set on all of them. The page's message store sees them
 * after its next start-up load (a reload).
 */
export function seedMessages(client, records, status = 0) {
  return client.page.evaluate(
    async ([list, mark]) => {
      const command = window.__quorvaneTest.command;
      const inFlight = 200;
      for (let i = 0; i < list.length; i += inFlight) {
        await Promise.all(list.slice(i, i + inFlight).map((message) => command('db_add_message', { message })));
      }
      if (mark > 0) {
        for (let i = 0; i < list.length; i += 1_000) {
          await command('db_mark_delivered_batch', { ids: list.slice(i, i + 1_000).map((m) => m.id), status: mark });
        }
      }
    },
    [records, status],
  );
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
