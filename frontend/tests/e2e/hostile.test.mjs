// What a hostile peer or discovery server may send, against a real client
// page over its own bridge, through the real discovery server: message times
// no date can hold, a flood of chats, history requests over and over, a peer
// that takes only 64 KiB messages, and offers relayed from 600 made-up ids.
// The other side is a raw peer (a blank Chromium page speaking the protocol
// by hand) or the test itself, speaking as the server. The checks run in
// order; the last leaves the page with links that still have to time out.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient } from './clients.mjs';
import { dbMessages, ulidAt } from './conversationHelpers.mjs';
import { ed25519Identity, startRawPeer } from './rawPeer.mjs';

const short = (peerId) => `${peerId.slice(0, 8)}...`;
const utf8Bytes = (text) => Buffer.byteLength(text, 'utf8');
const envelope = (type, fields) => JSON.stringify({ type, v: 1, ...fields });
const DAY_MS = 86_400_000;
const LAST_DATE_MS = 8_640_000_000_000_000;

describe('hostile peers and servers', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;

  before(async () => {
    browser = await launchLinkBrowser();
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await openClient(browser, server, 'alice', cleanups);
    await createIdentity(alice, 'alice');
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  /**
   * A raw peer linked to alice; its id is above hers, so it is the one that
   * offers. Unless `contact` is false alice holds it as a contact (a
   * stranger's messages would wait in the hold).
   */
  async function rawPeer({ contact = true, ...options } = {}) {
    let identity;
    do identity = ed25519Identity();
    while (identity.peerId <= alice.peerId);
    if (contact) await hook(alice.page, 'addContact', identity.peerId, options.displayName ?? 'raw');
    const raw = await startRawPeer(browser, { serverUrl: server.url, identity, ...options });
    cleanups.push(raw.close);
    await waitUntil('the raw link', async () => raw.isOpen(alice.peerId) && (await linkedAtAlice(raw.peerId)), 45_000);
    return raw;
  }

  const linkedAtAlice = async (peerId) => (await hook(alice.page, 'summary')).linked.includes(peerId);

  /** A chat record from the raw peer to alice, made now unless told otherwise. */
  function chatFrom(raw, fields = {}) {
    const now = Date.now();
    return {
      id: ulidAt(now),
      senderPeerId: raw.peerId,
      senderName: 'raw',
      recipientPeerId: alice.peerId,
      body: 'hello',
      timestamp: now,
      encrypted: false,
      messageType: 'text',
      ...fields,
    };
  }

  /** Sends texts from the raw peer to alice in one go, as fast as the page can. */
  const sendAll = (raw, texts) =>
    raw.page.evaluate(([target, all]) => {
      for (const text of all) window.__rawPeer.send(target, text);
    }, [alice.peerId, texts]);

  /** The texts alice sent the raw peer, with their envelopes; only those of `type` when given. */
  async function fromAlice(raw, type) {
    const texts = (await raw.received()).filter((r) => r.from === alice.peerId).map((r) => ({ text: r.data, envelope: JSON.parse(r.data) }));
    return type === undefined ? texts : texts.filter((t) => t.envelope.type === type);
  }

  const heldIds = async () => new Set((await dbMessages(alice)).map((m) => m.id));

  it('times a Date cannot hold, or a day from their id, are refused in chat and in history answers', async () => {
    const raw = await rawPeer();
    const rejected = `rejected invalid chat message from ${short(raw.peerId)}`;
    const refused = [
      { timestamp: LAST_DATE_MS + 1 },
      { timestamp: Date.now() + DAY_MS + 60_000 },
      { id: ulidAt(Date.now() - 3 * DAY_MS) },
      { edited: true, editedAt: LAST_DATE_MS + 1 },
      { expiresAt: -LAST_DATE_MS - 1 },
    ].map((fields) => chatFrom(raw, fields));
    for (const message of refused) {
      const before = alice.log.count(rejected);
      await raw.send(alice.peerId, envelope('chat', { message }));
      await waitUntil(`the refusal of ${JSON.stringify(message)}`, () => alice.log.count(rejected) > before, 15_000);
    }

    const sound = chatFrom(raw, { body: 'a sound message among forged ones' });
    const forgedInAnswer = [chatFrom(raw, { timestamp: LAST_DATE_MS + 1 }), chatFrom(raw, { timestamp: -LAST_DATE_MS - 1 })];
    await raw.send(alice.peerId, envelope('sync-response', { messages: [...forgedInAnswer, sound] }));
    await waitUntil('the sound message stored', async () => (await heldIds()).has(sound.id), 15_000);
    const held = await heldIds();
    for (const message of [...refused, ...forgedInAnswer]) assert.ok(!held.has(message.id), JSON.stringify(message));
    assert.ok(await linkedAtAlice(raw.peerId), 'the link stays up');
  });

  it('our key goes out first on a new link: a peer that drops what comes before the key misses nothing', async () => {
    const raw = await rawPeer();
    await waitUntil('alice asking for history and announcing presence', async () => {
      const types = new Set((await fromAlice(raw)).map((t) => t.envelope.type));
      return types.has('sync-request') && types.has('presence');
    }, 15_000);
    const [first] = await fromAlice(raw);
    assert.equal(first.envelope.type, 'key-exchange');
  });

  it('a flood of chats: 2 000 pass at once, those over the refill get no receipt and come back with the next history request', async () => {
    const raw = await rawPeer();
    const start = Date.now() - 600_000;
    // Chats over the burst are dropped only while they come faster than the refill of 100 a
    // second: 6 000 keep doing so even on a loaded two-core machine, where the page takes them
    // at a few hundred a second.
    const flood = Array.from({ length: 6_000 }, (_, i) => chatFrom(raw, { id: ulidAt(start + i), timestamp: start + i, body: `flood ${i}` }));
    const floodIds = new Set(flood.map((m) => m.id));
    const limitedBefore = await hook(alice.page, 'counter', 'webrtc.rate_limited');
    await sendAll(raw, flood.map((message) => envelope('chat', { message })));

    // Every chat is either stored or counted as rate-limited.
    let limited = 0;
    await waitUntil(
      'each chat stored or dropped',
      async () => {
        limited = (await hook(alice.page, 'counter', 'webrtc.rate_limited')) - limitedBefore;
        const stored = [...(await heldIds())].filter((id) => floodIds.has(id)).length;
        return stored + limited === flood.length;
      },
      120_000,
    );
    // At most 100 a second come on top of the burst.
    assert.ok(limited > 0 && limited <= flood.length - 2_000, `${limited} dropped`);
    console.log(`${limited} of ${flood.length} chats sent at once were over the limit`);
    const storedNow = await heldIds();
    const dropped = new Set([...floodIds].filter((id) => !storedNow.has(id)));
    assert.equal(dropped.size, limited);

    const delivered = async () => new Set((await fromAlice(raw, 'message-delivered')).flatMap((t) => t.envelope.messageIds));
    await waitUntil('a receipt for each stored chat', async () => (await delivered()).size >= flood.length - limited, 60_000);

    // The link opens again; alice asks for history, the raw peer answers with what she lacks.
    const requestsBefore = (await fromAlice(raw, 'sync-request')).length;
    await raw.closeLink(alice.peerId);
    await waitUntil('the link closed at alice', async () => !(await linkedAtAlice(raw.peerId)), 15_000);
    await raw.offer(alice.peerId);
    await waitUntil('the link open again', async () => raw.isOpen(alice.peerId), 45_000);
    await waitUntil('alice\'s history request', async () => (await fromAlice(raw, 'sync-request')).length > requestsBefore, 30_000);
    const { knownIds } = (await fromAlice(raw, 'sync-request')).at(-1).envelope;
    const known = new Set(knownIds);
    const missing = flood.filter((m) => !known.has(m.id));
    assert.deepEqual(new Set(missing.map((m) => m.id)), dropped);
    const answers = [];
    for (let i = 0; i < missing.length; i += 200) answers.push(envelope('sync-response', { messages: missing.slice(i, i + 200) }));
    await sendAll(raw, answers);
    await waitUntil('the whole flood stored', async () => {
      const held = await heldIds();
      return flood.every((m) => held.has(m.id));
    }, 60_000);
    const acknowledged = await delivered();
    for (const id of dropped) assert.ok(!acknowledged.has(id), `no receipt for ${id}`);
  });

  it('history requests: one is answered per 10 s; of those too soon the latest waits its turn, the others are dropped', async () => {
    const raw = await rawPeer();
    const said = [0, 1, 2].map((i) => chatFrom(raw, { id: ulidAt(Date.now() - 1_000 + i), body: `said ${i}` }));
    await sendAll(raw, said.map((message) => envelope('chat', { message })));
    await waitUntil('the three stored', async () => {
      const held = await heldIds();
      return said.every((m) => held.has(m.id));
    }, 15_000);

    /** Sends a chat and waits for its receipt: alice reads the ordered channel in order, so whatever she answers to what came before it has been sent. */
    const roundTrip = async (label) => {
      const marker = chatFrom(raw, { body: label });
      await raw.send(alice.peerId, envelope('chat', { message: marker }));
      await waitUntil(
        `the receipt of "${label}"`,
        async () => (await fromAlice(raw, 'message-delivered')).some((t) => t.envelope.messageIds.includes(marker.id)),
        15_000,
      );
      return marker.id;
    };
    const answers = async () => (await fromAlice(raw, 'sync-response')).map((t) => t.envelope.messages.map((m) => m.id).sort());

    const [known0, known1, known2] = [[], [said[0].id], [said[0].id, said[1].id]];
    await sendAll(
      raw,
      [known0, known1, known2].map((knownIds) => envelope('sync-request', { conversationWith: raw.peerId, knownIds })),
    );
    await alice.log.waitFor(`sync-request from ${short(raw.peerId)} held — one is answered every 10 s`, 15_000);
    await alice.log.waitFor(`sync-request from ${short(raw.peerId)} dropped — one is answered every 10 s`, 15_000);
    const firstMarker = await roundTrip('after the requests');
    assert.deepEqual(await answers(), [said.map((m) => m.id).sort()], 'only the first answered at once');

    // The latest waited for its turn and is answered then; the one it replaced never is.
    await waitUntil('the held request answered', async () => (await answers()).length === 2, 15_000);
    await roundTrip('after the held answer');
    // It lists the first two: what alice holds besides them by then is the answer.
    assert.deepEqual(await answers(), [said.map((m) => m.id).sort(), [said[2].id, firstMarker].sort()]);
  });

  it('a peer that takes 64 KiB messages gets a long history in answers that each fit; a larger send is refused, the link stays', async () => {
    const raw = await rawPeer({ maxMessageSize: 65_536 });
    const start = Date.now() - 3_600_000;
    const history = Array.from({ length: 400 }, (_, i) =>
      chatFrom(raw, { id: ulidAt(start + i * 1_000), timestamp: start + i * 1_000, body: `line ${i} `.padEnd(1_000, '·') }),
    );
    await sendAll(raw, history.map((message) => envelope('chat', { message })));
    await waitUntil('the history held', async () => {
      const held = await heldIds();
      return history.every((m) => held.has(m.id));
    }, 60_000);

    await raw.send(alice.peerId, envelope('sync-request', { conversationWith: raw.peerId, knownIds: [] }));
    const answeredIds = async () => new Set((await fromAlice(raw, 'sync-response')).flatMap((t) => t.envelope.messages.map((m) => m.id)));
    await waitUntil('the whole history answered', async () => {
      const answered = await answeredIds();
      return history.every((m) => answered.has(m.id));
    }, 30_000);
    const answers = await fromAlice(raw, 'sync-response');
    assert.ok(answers.length >= 7, `${answers.length} answers for about 850 KB`);
    console.log(`400 messages answered in ${answers.length} envelopes of at most ${Math.max(...answers.map((a) => utf8Bytes(a.text)))} bytes`);
    for (const { text } of await fromAlice(raw)) assert.ok(utf8Bytes(text) <= 65_536, `${utf8Bytes(text)} bytes in one message`);

    assert.equal(await hook(alice.page, 'rawSend', raw.peerId, 'x'.repeat(70_000)), false);
    await alice.log.waitFor(`send refused to ${short(raw.peerId)} — 70000 bytes is over the data channel limit of 65536`, 10_000);
    const after = envelope('typing', { isTyping: false });
    assert.equal(await hook(alice.page, 'rawSend', raw.peerId, after), true);
    await waitUntil('the next text arrives', async () => (await fromAlice(raw)).some((t) => t.text === after), 10_000);
    assert.ok(await raw.isOpen(alice.peerId));
  });

  it('600 offers from made-up ids through the server: 50 are taken, the rest ignored, and a contact links within 5 s', async () => {
    const dana = await rawPeer({ displayName: 'dana', contact: false });
    await dana.send(alice.peerId, envelope('contact-request', { displayName: 'dana' }));
    const request = alice.page.locator(`section[aria-label="contact requests"] [data-testid="contact-request"][data-peer-id="${dana.peerId}"]`);
    await request.getByRole('button', { name: 'accept' }).click();
    await alice.page.locator(`[data-testid="conversation"][data-peer-id="${dana.peerId}"][data-contact="accepted"]`).waitFor();
    await dana.closeLink(alice.peerId);
    await waitUntil('dana\'s link closed at alice', async () => !(await linkedAtAlice(dana.peerId)), 15_000);

    const sdp = await dana.offerSdp();
    const offerFrom = (fromPeerId) => alice.relay.inject({ type: 'signal', fromPeerId, payload: { type: 'offer', sdp } });
    const madeUp = Array.from({ length: 600 }, () => randomBytes(32).toString('hex'));
    madeUp.forEach(offerFrom);
    // The page reads its server in order: dana's offer comes after all 600.
    const started = Date.now();
    await dana.offer(alice.peerId);
    await waitUntil('dana linked', async () => (await dana.isOpen(alice.peerId)) && (await linkedAtAlice(dana.peerId)), 5_000);
    console.log(`dana linked ${Date.now() - started} ms after her offer, behind 600 offers from made-up ids`);

    const refusal = 'ignored — 50 links are still opening';
    const ignoredLine = (id) => `offer from ${short(id)} ${refusal}`;
    await waitUntil('550 offers ignored', () => alice.log.count(refusal) >= 550, 30_000);
    const taken = madeUp.filter((id) => !alice.log.has(ignoredLine(id)));
    assert.equal(taken.length, 50);

    // Offered again, the ignored peers stay unheard, until the server lists one of them again.
    madeUp.forEach(offerFrom);
    const relisted = madeUp.find((id) => !taken.includes(id));
    alice.relay.inject({ type: 'peer-joined', peer: { peerId: relisted, fingerprint: relisted.slice(-6), displayName: 'relisted' } });
    offerFrom(relisted);
    await waitUntil('the relisted peer refused once more', () => alice.log.count(ignoredLine(relisted)) === 2, 15_000);
    assert.equal(alice.log.count(refusal), 551, 'one more line, for the peer listed again');
  });
});
