// File and folder transfer between real Chromium pages over their own bridges
// (each with its own data directory and home, so its own desktop folder)
// through the real discovery server: a 100 MiB file, a folder, a receiver and
// a sender killed mid-file and started again, a slice altered on the way, an
// image preview, a dropped file and a pasted image, and hostile messages.
// The tests run in order.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { createIdentity, hook, launchLinkBrowser, openClient } from './clients.mjs';
import { makeContacts, openConversation, unlock, waitLinked } from './conversationHelpers.mjs';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';

const MIB = 1024 * 1024;
// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');

async function sha256Of(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

/** Writes `size` random bytes in pieces (no 100 MiB buffer held). */
async function randomFile(file, size) {
  const { open } = await import('node:fs/promises');
  const handle = await open(file, 'w');
  for (let done = 0; done < size; done += 4 * MIB) await handle.write(randomBytes(Math.min(4 * MIB, size - done)));
  await handle.close();
}

/** The page's file dialog answers what the test puts in `window.__nextDialog`. */
const injectDialog = (page) =>
  page.addInitScript(() => {
    window.__quorvaneShell = { openFiles: async () => window.__nextDialog ?? [] };
  });

const card = (client, name) =>
  client.page.getByTestId('file-card').filter({ has: client.page.getByTestId('file-name').getByText(name, { exact: true }) });
const labelOf = (client, name) => card(client, name).getByTestId('transfer-label');
const waitLabel = (client, name, text, timeout = 120_000) => labelOf(client, name).filter({ hasText: text }).waitFor({ timeout });

/** The percentage a card shows, or -1. */
async function percentOf(client, name) {
  const text = (await labelOf(client, name).textContent().catch(() => '')) ?? '';
  const match = /(\d+)%/u.exec(text);
  return match ? Number(match[1]) : -1;
}

async function attachAndSend(client, paths) {
  await client.page.evaluate((p) => {
    window.__nextDialog = p;
  }, paths);
  await client.page.getByRole('button', { name: 'Attach files' }).click();
  const count = paths.length;
  await client.page.getByRole('button', { name: `send ${count} ${count === 1 ? 'file' : 'files'}` }).click();
}

describe('file transfer', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;
  let bob;
  let work;
  const homes = {};
  const desktop = (who) => path.join(homes[who], 'Desktop');
  const desktopNames = async (who) => (await readdir(desktop(who))).sort();

  async function startClient(who, dataDir = null) {
    const client = await openClient(browser, server, who, cleanups, { dataDir, home: homes[who], beforeLoad: injectDialog });
    return client;
  }

  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), 'quorvane-e2e-transfer-'));
    cleanups.push(() => rm(work, { recursive: true, force: true }));
    for (const who of ['alice', 'bob']) {
      homes[who] = path.join(work, who);
      await mkdir(path.join(homes[who], 'Desktop'), { recursive: true });
    }
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await startClient('alice');
    await createIdentity(alice, 'alice');
    bob = await startClient('bob');
    await createIdentity(bob, 'bob');
    await makeContacts(alice, bob);
    await waitLinked(alice, bob);
    await openConversation(alice, bob.peerId);
    await openConversation(bob, alice.peerId);
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  it('a 100 MiB file goes from "accept" through the progress bar to "done", equal on both sides', async () => {
    const source = path.join(work, 'big.bin');
    await randomFile(source, 100 * MIB);
    await attachAndSend(alice, [source]);
    await card(bob, 'big.bin').getByRole('button', { name: 'accept' }).click();
    await waitLabel(bob, 'big.bin', 'done');
    await waitLabel(alice, 'big.bin', 'done');
    assert.equal(await sha256Of(path.join(desktop('bob'), 'big.bin')), await sha256Of(source));
    assert.deepEqual(await desktopNames('bob'), ['big.bin']);
    await rm(path.join(desktop('bob'), 'big.bin'));
  });

  it('a shared folder lists its files; three downloaded and accepted arrive equal', async () => {
    const folder = path.join(work, 'album');
    await mkdir(folder);
    for (let i = 0; i < 200; i += 1) await writeFile(path.join(folder, `f${String(i).padStart(3, '0')}.txt`), randomBytes(1000 + i));
    await alice.page.evaluate((p) => {
      window.__nextDialog = [p];
    }, folder);
    await alice.page.getByRole('button', { name: 'Share folder' }).click();
    const offer = bob.page.getByTestId('dir-offer');
    await offer.getByText('album/').waitFor();
    assert.equal(await offer.getByTestId('dir-file').count(), 200);
    for (const name of ['f007.txt', 'f100.txt', 'f199.txt']) {
      await offer.getByRole('button', { name: `download ${name}` }).click();
      await card(bob, name).getByRole('button', { name: 'accept' }).click();
    }
    for (const name of ['f007.txt', 'f100.txt', 'f199.txt']) {
      await waitLabel(bob, name, 'done');
      assert.equal(await sha256Of(path.join(desktop('bob'), name)), await sha256Of(path.join(folder, name)));
    }
    // The sender listed them as its own transfers (no file-offer record announces them).
    assert.equal(await alice.page.getByTestId('transfer-row').count(), 3);
  });

  /** Sends a 40 MiB file and waits until the receiver holds part of it. */
  async function startLargeSend(name) {
    const source = path.join(work, name);
    await randomFile(source, 40 * MIB);
    await attachAndSend(alice, [source]);
    await card(bob, name).getByRole('button', { name: 'accept' }).click();
    await waitUntil('part of the file held', async () => (await percentOf(bob, name)) >= 10, 60_000);
    return source;
  }

  /** Kills a client's bridge and page and starts it again over its data directory, cut off from discovery until `rejoin()`. */
  async function restart(who) {
    const client = who === 'alice' ? alice : bob;
    await client.bridge.kill();
    client.relay.drop();
    await client.context.close();
    const again = await startClient(who, client.dataDir);
    again.relay.outgoing = () => null;
    await unlock(again, `${who} password`);
    const rejoin = () => {
      again.relay.outgoing = null;
      again.relay.drop();
    };
    return { again, rejoin };
  }

  it('the receiver killed mid-file shows "paused" after its restart and resumes from the partial file', async () => {
    const source = await startLargeSend('resume-b.bin');
    const { again, rejoin } = await restart('bob');
    bob = again;
    await bob.page.locator(`[data-testid="conversation"][data-peer-id="${alice.peerId}"]`).getByRole('button').first().click();
    await waitLabel(bob, 'resume-b.bin', 'paused', 30_000);
    assert.ok((await percentOf(bob, 'resume-b.bin')) > 0);
    rejoin();
    await waitLabel(bob, 'resume-b.bin', 'done');
    assert.ok(bob.log.has(/requesting resume for resume-b\.bin from chunk [1-9]\d*\//u));
    assert.equal(await sha256Of(path.join(desktop('bob'), 'resume-b.bin')), await sha256Of(source));
    assert.ok(!(await desktopNames('bob')).some((n) => n.endsWith('.part')));
  });

  it('the sender killed mid-file resumes from the path it kept once it is back', async () => {
    const source = await startLargeSend('resume-a.bin');
    const { again, rejoin } = await restart('alice');
    alice = again;
    await waitLabel(bob, 'resume-a.bin', 'paused', 30_000);
    rejoin();
    await waitLinked(alice, bob);
    await waitLabel(bob, 'resume-a.bin', 'done');
    assert.ok(alice.log.has('accepted resume for resume-a.bin sending from chunk'));
    assert.equal(await sha256Of(path.join(desktop('bob'), 'resume-a.bin')), await sha256Of(source));
    assert.ok(!(await desktopNames('bob')).some((n) => n.endsWith('.part')));
    await openConversation(alice, bob.peerId);
  });

  it('a slice altered on the way ends in "error" with "file damaged in transit" and no file left', async () => {
    const before = await desktopNames('bob');
    const source = path.join(work, 'altered.bin');
    await writeFile(source, randomBytes(300_000));
    await hook(alice.page, 'alterOutgoingSlice', 2);
    await attachAndSend(alice, [source]);
    await card(bob, 'altered.bin').getByRole('button', { name: 'accept' }).click();
    await waitLabel(bob, 'altered.bin', 'error');
    await card(bob, 'altered.bin').getByText('file damaged in transit').waitFor();
    await hook(alice.page, 'alterOutgoingSlice', -1);
    assert.deepEqual(await desktopNames('bob'), before);
  });

  it('a received .png shows its preview, and so does the sender', async () => {
    const source = path.join(work, 'dot.png');
    await writeFile(source, PNG);
    await attachAndSend(alice, [source]);
    await card(bob, 'dot.png').getByRole('button', { name: 'accept' }).click();
    await waitLabel(bob, 'dot.png', 'done');
    for (const client of [bob, alice]) {
      const preview = card(client, 'dot.png').getByTestId('file-preview');
      await preview.waitFor();
      await waitUntil('the preview drawn', () => preview.evaluate((img) => img.complete && img.naturalWidth === 1), 10_000);
    }
  });

  it('a dropped file and a pasted image are staged and sent', async () => {
    await alice.page.getByRole('region', { name: /^Conversation with/u }).evaluate((section) => {
      const dropped = new DataTransfer();
      dropped.items.add(new File(['dropped text ', 'in two parts'], 'dropped.txt', { type: 'text/plain' }));
      section.dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
    });
    await alice.page.getByTestId('staged-file').filter({ hasText: 'dropped.txt' }).waitFor();
    await alice.page.getByRole('textbox', { name: /^Message .*\.\.\.$/u }).evaluate((area, png) => {
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const pasted = new DataTransfer();
      pasted.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
      area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: pasted, bubbles: true, cancelable: true }));
    }, PNG.toString('base64'));
    await alice.page.getByRole('button', { name: 'send 2 files' }).click();
    for (const name of ['dropped.txt', 'image.png']) {
      await card(bob, name).getByRole('button', { name: 'accept' }).click();
      await waitLabel(bob, name, 'done');
    }
    assert.equal((await import('node:fs/promises').then((fs) => fs.readFile(path.join(desktop('bob'), 'dropped.txt'), 'utf8'))), 'dropped text in two parts');
    assert.equal(await sha256Of(path.join(desktop('bob'), 'image.png')), createHash('sha256').update(PNG).digest('hex'));
  });

  it('hostile messages leave the link open, the app working and no stray file', async () => {
    const before = await desktopNames('bob');
    const raw = (envelope) => hook(alice.page, 'rawSend', bob.peerId, typeof envelope === 'string' ? envelope : JSON.stringify(envelope));
    const full = 'A'.repeat(87_384);
    const finished = (await hook(bob.page, 'transfers')).find((t) => t.fileName === 'dot.png');
    await raw({ type: 'file-chunk', fileId: '01NOSUCHTRANSFER00000000', chunkIndex: 0, totalChunks: 1, data: 'AAAA' });
    await raw({ type: 'file-chunk', fileId: finished.fileId, chunkIndex: 0, totalChunks: 1, data: 'AAAA' });
    await raw({ type: 'file-chunk', fileId: finished.fileId, chunkIndex: 0, totalChunks: 3_000, data: full });
    // 300 000 characters are over what the link carries in one message (Chromium: 256 KiB): the sender's
    // link refuses it; 200 000 arrive and are refused as an oversized slice.
    assert.equal(await raw({ type: 'file-chunk', fileId: 'x', chunkIndex: 0, totalChunks: 1, data: 'A'.repeat(300_000) }), false);
    assert.equal(await raw({ type: 'file-chunk', fileId: finished.fileId, chunkIndex: 0, totalChunks: 1, data: 'A'.repeat(200_000) }), true);
    await raw({ type: 'resume-accept', fileId: finished.fileId, startChunk: -5 });
    await raw({ type: 'resume-transfer', fileId: finished.fileId, fileName: 'dot.png', fileSize: 5, fileHash: '', receivedChunks: 99, totalChunks: 1 });
    // Offers under hostile names, accepted, and one slice each sent as the offer promised.
    const names = { '../../x': 'x', 'nul\u0000name.txt': 'nulname.txt', 'bidi\u202Etxt.exe': 'biditxt.exe' };
    let n = 0;
    for (const offered of Object.keys(names)) {
      n += 1;
      const fileId = `01HOSTILE0000000000000000${n}`;
      await raw({ type: 'file-offer', fileId, fileName: offered, fileSize: 3, fileHash: '' });
      await bob.page.locator(`[data-testid="file-card"][data-file-id="${fileId}"]`).getByRole('button', { name: 'accept' }).click();
      await waitUntil('the receive under way', async () => (await hook(bob.page, 'transfers')).some((t) => t.fileId === fileId && t.status === 'transferring'), 10_000);
      await raw({ type: 'file-chunk', fileId, chunkIndex: 0, totalChunks: 1, data: 'YWJj' });
      await bob.page.locator(`[data-testid="file-card"][data-file-id="${fileId}"]`).getByTestId('transfer-label').filter({ hasText: 'done' }).waitFor();
    }
    // Wrong size and count for a receive under way fail it, and nothing stays.
    await raw({ type: 'file-offer', fileId: '01HOSTILE00000000000000009', fileName: 'sized.bin', fileSize: 70_000, fileHash: '' });
    await card(bob, 'sized.bin').getByRole('button', { name: 'accept' }).click();
    await waitUntil('the receive under way', async () => (await hook(bob.page, 'transfers')).some((t) => t.fileName === 'sized.bin' && t.status === 'transferring'), 10_000);
    await raw({ type: 'file-chunk', fileId: '01HOSTILE00000000000000009', chunkIndex: 0, totalChunks: 2, data: 'AAAA' });
    await waitLabel(bob, 'sized.bin', 'error', 20_000);

    // Still linked and working: a chat message arrives.
    await alice.page.getByRole('textbox', { name: /^Message .*\.\.\.$/u }).fill('still here');
    await alice.page.getByRole('textbox', { name: /^Message .*\.\.\.$/u }).press('Enter');
    await bob.page.getByTestId('message-body').filter({ hasText: 'still here' }).waitFor();
    const after = await desktopNames('bob');
    assert.deepEqual(after, [...before, ...Object.values(names)].sort());
    assert.ok(!after.some((name) => name.startsWith('.')));
    // Nothing landed beside the desktop either.
    assert.deepEqual((await readdir(homes.bob)).filter((name) => !name.startsWith('.')).sort(), ['Desktop']);
  });
});
