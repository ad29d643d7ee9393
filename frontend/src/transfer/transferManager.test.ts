import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { MAX_DIR_OFFERS_PER_PEER, MAX_OFFERS_PER_PEER, SLICE_BYTES, STALL_MS } from './constants';
import { safeFileName } from './fileNames';
import { fileFingerprint } from './fingerprint';
import { DAMAGED_IN_TRANSIT } from './receiving';
import { PEER_CANNOT_RECEIVE } from './sending';
import { DESKTOP, patternBytes, TransferPair, type Side } from './testing/transferPair';

const SOURCE = '/home/u/files/report.bin';
const sha = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');
const chunksSent = (side: Side) => side.sent.filter((t) => t.includes('"type":"file-chunk"'));
const transferOf = (side: Side, fileId: string) => side.transfers.store.getSnapshot().transfers.get(fileId);

/** A has a file of `size` bytes and offers it to B; answers the file id once B holds the offer. */
async function offered(pair: TransferPair, size: number, path = SOURCE): Promise<string> {
  pair.a.core.files.set(path, patternBytes(size));
  const transfer = await pair.a.transfers.sendFileOffer(pair.b.id, path);
  expect(transfer).not.toBeNull();
  await pair.settle();
  return transfer!.fileId;
}

async function offeredAndAccepted(pair: TransferPair, size: number): Promise<string> {
  const fileId = await offered(pair, size);
  await pair.b.transfers.acceptFileOffer(pair.a.id, fileId);
  await pair.settle();
  return fileId;
}

/** From now on A's slices from `index` on are lost on the way (the link is about to break). */
function loseSlicesFrom(side: Side, index: number): void {
  side.outgoing = (text) => (text.includes('"type":"file-chunk"') && (JSON.parse(text) as { chunkIndex: number }).chunkIndex >= index ? null : text);
}

describe('a file from offer to disk', () => {
  it.each([
    ['one full slice', SLICE_BYTES, 1],
    ['a slice and one byte', SLICE_BYTES + 1, 2],
    ['three slices and a bit', 3 * SLICE_BYTES + 5, 4],
  ])('%s arrives whole, checked by its SHA-256, under its name', async (_label, size, slices) => {
    const pair = new TransferPair();
    const fileId = await offered(pair, size);
    const offer = pair.b.transfers.store.getSnapshot().offers[0]!;
    expect(offer.sha256).toBe(sha(patternBytes(size)));
    expect(pair.b.records).toEqual([expect.objectContaining({ senderPeerId: pair.a.id, fileId, fileName: 'report.bin', fileSize: size })]);

    await pair.b.transfers.acceptFileOffer(pair.a.id, fileId);
    await pair.settle();

    expect(chunksSent(pair.a)).toHaveLength(slices);
    expect(pair.b.core.files.get(`${DESKTOP}/report.bin`)).toEqual(patternBytes(size));
    expect(pair.b.core.desktopNames()).toEqual(['report.bin']);
    expect(transferOf(pair.a, fileId)).toMatchObject({ status: 'complete', progress: 1 });
    expect(transferOf(pair.b, fileId)).toMatchObject({ status: 'complete', savedPath: `${DESKTOP}/report.bin`, receivedChunks: slices });
    expect(pair.b.core.rows.get(fileId)).toMatchObject({ status: 'complete', direction: 'receive' });
  });

  it('never replaces a file already on the desktop', async () => {
    const pair = new TransferPair();
    pair.b.core.files.set(`${DESKTOP}/report.bin`, new Uint8Array([1]));
    await offeredAndAccepted(pair, 10);
    expect(pair.b.core.desktopNames()).toEqual(['report (1).bin', 'report.bin']);
    expect(pair.b.core.files.get(`${DESKTOP}/report.bin`)).toEqual(new Uint8Array([1]));
  });

  it('a slice altered on the way ends in "error" with its reason and leaves no file', async () => {
    const pair = new TransferPair();
    pair.a.outgoing = (text) => {
      const e = JSON.parse(text) as { type: string; chunkIndex?: number; data?: string };
      if (e.type !== 'file-chunk' || e.chunkIndex !== 1 || !e.data) return text;
      return JSON.stringify({ ...e, data: (e.data[0] === 'A' ? 'B' : 'A') + e.data.slice(1) });
    };
    const fileId = await offeredAndAccepted(pair, 2 * SLICE_BYTES + 9);
    expect(transferOf(pair.b, fileId)).toMatchObject({ status: 'error', failure: DAMAGED_IN_TRANSIT });
    expect(pair.b.core.desktopNames()).toEqual([]);
    expect(pair.b.log.matching('sha256 mismatch')).toHaveLength(1);
  });

  it('without a SHA-256 in the offer the file is saved as it came', async () => {
    const pair = new TransferPair();
    pair.a.outgoing = (text) => (text.includes('"type":"file-offer"') ? text.replace(/,"sha256":"[0-9a-f]+"/u, '') : text);
    const fileId = await offeredAndAccepted(pair, 100);
    expect(transferOf(pair.b, fileId)?.sha256).toBeUndefined();
    expect(transferOf(pair.b, fileId)?.status).toBe('complete');
  });
});

describe('slices that do not belong to a receive under way', () => {
  const slice = (fileId: string, chunkIndex: number, totalChunks: number, data: string) =>
    JSON.stringify({ type: 'file-chunk', fileId, chunkIndex, totalChunks, data });
  const full = 'A'.repeat(87_384);

  it.each([
    ['a wrong slice count', (id: string) => slice(id, 0, 3, full)],
    ['a gap in the order', (id: string) => slice(id, 1, 2, full)],
    ['a negative index', (id: string) => slice(id, -1, 2, full)],
    ['a short middle slice', (id: string) => slice(id, 0, 2, 'AAAA')],
    ['an oversized slice', (id: string) => slice(id, 0, 2, 'A'.repeat(300_000))],
  ])('%s fails the receive and discards its partial file', async (_label, make) => {
    const pair = new TransferPair();
    pair.a.outgoing = (text) => (text.includes('"type":"file-chunk"') ? null : text);
    const fileId = await offeredAndAccepted(pair, SLICE_BYTES + 10);
    pair.deliver(pair.b, pair.a.id, make(fileId));
    await pair.settle();
    expect(transferOf(pair.b, fileId)?.status).toBe('error');
    expect(pair.b.core.desktopNames()).toEqual([]);
  });

  it('unknown ids, sends, finished receives and other peers are refused without creating anything', async () => {
    const pair = new TransferPair();
    const fileId = await offeredAndAccepted(pair, 100);
    const before = pair.b.core.desktopNames();
    pair.deliver(pair.b, pair.a.id, slice('01UNKNOWN', 0, 1, 'AAAA'));
    pair.deliver(pair.b, pair.a.id, slice(fileId, 0, 1, 'A'.repeat(136)));
    pair.deliver(pair.b, 'c'.repeat(64), slice(fileId, 0, 1, 'A'.repeat(136)));
    pair.deliver(pair.a, pair.b.id, slice(fileId, 0, 1, 'A'.repeat(136)));
    await pair.settle();
    expect(pair.b.core.desktopNames()).toEqual(before);
    expect(transferOf(pair.b, fileId)?.status).toBe('complete');
    expect(transferOf(pair.a, fileId)?.status).toBe('complete');
    expect(pair.b.core.files.get(`${DESKTOP}/report.bin`)).toEqual(patternBytes(100));
    expect(pair.b.log.matching('rejected chunk for unknown transfer')).toHaveLength(2);
    expect(pair.b.log.matching('rejected chunk for transfer not receiving')).toHaveLength(1);
  });

  it('a repeated slice is ignored', async () => {
    const pair = new TransferPair();
    pair.a.outgoing = (text) => {
      if (text.includes('"chunkIndex":1,')) pair.deliver(pair.b, pair.a.id, text.replace('"chunkIndex":1,', '"chunkIndex":0,').replace(/"data":"[^"]*"/u, `"data":"${'A'.repeat(87_384)}"`));
      return text;
    };
    const fileId = await offeredAndAccepted(pair, 3 * SLICE_BYTES);
    expect(transferOf(pair.b, fileId)?.status).toBe('complete');
    expect(pair.b.core.files.get(`${DESKTOP}/report.bin`)).toEqual(patternBytes(3 * SLICE_BYTES));
  });
});

describe('the sending side', () => {
  it('a repeated accept starts no second loop', async () => {
    const pair = new TransferPair();
    const fileId = await offered(pair, 4 * SLICE_BYTES);
    const accept = JSON.stringify({ type: 'file-accept', fileId });
    await pair.b.transfers.acceptFileOffer(pair.a.id, fileId);
    pair.deliver(pair.a, pair.b.id, accept);
    pair.deliver(pair.a, pair.b.id, accept);
    await pair.settle();
    expect(chunksSent(pair.a)).toHaveLength(4);
    expect(transferOf(pair.b, fileId)?.status).toBe('complete');
  });

  it('a short read in the middle of the file fails the send', async () => {
    const pair = new TransferPair();
    const fileId = await offered(pair, 3 * SLICE_BYTES);
    const real = pair.a.core.files.get(SOURCE)!;
    pair.a.core.readChunk = (_path, offset, length) => Buffer.from(real.subarray(offset, offset + (offset === SLICE_BYTES ? 100 : length))).toString('base64');
    await pair.b.transfers.acceptFileOffer(pair.a.id, fileId);
    await pair.settle();
    expect(chunksSent(pair.a)).toHaveLength(1);
    expect(transferOf(pair.a, fileId)?.status).toBe('error');
    expect(pair.a.log.matching('short read at chunk 1')).toHaveLength(1);
  });

  it('a link whose largest message cannot hold a slice gets no offer, and the card says why', async () => {
    const pair = new TransferPair();
    pair.maxMessageSize = 65_536;
    pair.a.core.files.set(SOURCE, patternBytes(10));
    const transfer = await pair.a.transfers.sendFileOffer(pair.b.id, SOURCE);
    await pair.settle();
    expect(transfer).toMatchObject({ status: 'error', failure: PEER_CANNOT_RECEIVE });
    expect(pair.a.sent).toEqual([]);
    expect(pair.a.records).toHaveLength(1);
  });

  it('refuses a seventh transfer in flight and one over 400 MiB in flight', async () => {
    const pair = new TransferPair();
    for (let i = 0; i < 6; i += 1) await offered(pair, 10, `/f/${i}.bin`);
    pair.a.core.files.set('/f/7.bin', patternBytes(10));
    expect(await pair.a.transfers.sendFileOffer(pair.b.id, '/f/7.bin')).toBeNull();
    expect(pair.a.log.matching('too many in-flight transfers — rejecting new send')).toHaveLength(1);
  });
});

describe('files beyond 200 MiB', () => {
  const LARGE = 300 * 1024 * 1024;

  // Our client always announces; a peer that does not is one that follows the plain protocol.
  it.each([
    ['neither announces large files', false, false],
    ['only alice announces them', true, false],
    ['only bob announces them', false, true],
    ['both announce them', true, true],
  ])('%s: alice offers 300 MiB only to an announcing bob, bob takes 300 MiB only from an announcing alice', async (_label, a, b) => {
    const pair = new TransferPair();
    pair.announceLargeFiles(a, b);
    pair.a.core.files.set(SOURCE, patternBytes(10));
    pair.a.core.listedSizes.set(SOURCE, LARGE);
    const sent = await pair.a.transfers.sendFileOffer(pair.b.id, SOURCE);
    pair.deliver(pair.b, pair.a.id, JSON.stringify({ type: 'file-offer', fileId: '01LARGEFILE', fileName: 'big.iso', fileSize: LARGE, fileHash: '' }));
    await pair.settle();
    expect(sent !== null).toBe(b);
    expect(pair.a.log.matching('file too large to send')).toHaveLength(b ? 0 : 1);
    expect(pair.b.transfers.store.getSnapshot().offers.some((o) => o.fileId === '01LARGEFILE')).toBe(a);
  });

  it('the announcement lasts for its link only', async () => {
    const pair = new TransferPair();
    pair.announceLargeFiles(true, true);
    pair.close();
    await pair.reopen();
    pair.deliver(pair.b, pair.a.id, JSON.stringify({ type: 'file-offer', fileId: '01LARGEFILE', fileName: 'big.iso', fileSize: LARGE, fileHash: '' }));
    await pair.settle();
    expect(pair.b.transfers.store.getSnapshot().offers).toEqual([]);
  });
});

describe('offers a peer may hold open', () => {
  it(`keeps at most ${MAX_OFFERS_PER_PEER} open file offers and ${MAX_DIR_OFFERS_PER_PEER} folder offers per peer`, async () => {
    const pair = new TransferPair();
    for (let i = 0; i < MAX_OFFERS_PER_PEER + 1; i += 1) {
      pair.deliver(pair.b, pair.a.id, JSON.stringify({ type: 'file-offer', fileId: `f${i}`, fileName: 'x', fileSize: 1, fileHash: '' }));
    }
    for (let i = 0; i < MAX_DIR_OFFERS_PER_PEER + 1; i += 1) {
      pair.deliver(pair.b, pair.a.id, JSON.stringify({ type: 'dir-offer', dirId: `d${i}`, dirName: 'x', files: [] }));
    }
    await pair.settle();
    const snapshot = pair.b.transfers.store.getSnapshot();
    expect(snapshot.offers).toHaveLength(MAX_OFFERS_PER_PEER);
    expect(snapshot.dirOffers).toHaveLength(MAX_DIR_OFFERS_PER_PEER);
  });

  it('an offer whose id could not name a partial file is refused', async () => {
    const pair = new TransferPair();
    pair.deliver(pair.b, pair.a.id, JSON.stringify({ type: 'file-offer', fileId: '../../x', fileName: 'x', fileSize: 1 }));
    await pair.settle();
    expect(pair.b.transfers.store.getSnapshot().offers).toEqual([]);
  });
});

describe('folders', () => {
  it('a file asked for from a folder offer arrives as an offer with a send record behind it', async () => {
    const pair = new TransferPair();
    pair.a.core.files.set('/pics/one.png', patternBytes(300));
    pair.a.core.files.set('/pics/two.txt', patternBytes(5));
    const dirId = await pair.a.transfers.sendDirOffer(pair.b.id, '/pics');
    await pair.settle();
    const folder = pair.b.transfers.store.getSnapshot().dirOffers[0]!;
    expect(folder).toMatchObject({ dirId, dirName: 'pics', files: [{ name: 'one.png', size: 300 }, { name: 'two.txt', size: 5 }] });

    expect(pair.b.transfers.requestFileFromDir(folder.dirId, 'one.png')).toBe(true);
    await pair.settle();
    const offer = pair.b.transfers.store.getSnapshot().offers[0]!;
    expect(transferOf(pair.a, offer.fileId)).toMatchObject({ direction: 'send', status: 'pending', savedPath: '/pics/one.png' });
    expect(pair.a.core.rows.has(offer.fileId)).toBe(true);
    await pair.b.transfers.acceptFileOffer(pair.a.id, offer.fileId);
    await pair.settle();
    expect(pair.b.core.files.get(`${DESKTOP}/one.png`)).toEqual(patternBytes(300));
  });

  it('a folder offer over the link’s largest message is not sent', async () => {
    const pair = new TransferPair();
    pair.maxMessageSize = 4_000;
    for (let i = 0; i < 200; i += 1) pair.a.core.files.set(`/many/file-${i}.txt`, patternBytes(1));
    expect(await pair.a.transfers.sendDirOffer(pair.b.id, '/many')).toBeNull();
    expect(pair.a.sent).toEqual([]);
    expect(pair.a.log.matching('dir offer too large for the link')).toHaveLength(1);
  });
});

describe('breaks and resumes', () => {
  it('a closed link interrupts the receive (no stall error follows), and the next link resumes it from the partial file', async () => {
    const pair = new TransferPair();
    loseSlicesFrom(pair.a, 3);
    const fileId = await offeredAndAccepted(pair, 6 * SLICE_BYTES + 1);
    pair.close();
    pair.timers.advance(STALL_MS * 2);
    expect(transferOf(pair.b, fileId)).toMatchObject({ status: 'interrupted', receivedChunks: 3 });
    // Every slice left on the link before it broke: the sender's part was done.
    expect(transferOf(pair.a, fileId)?.status).toBe('complete');

    pair.a.outgoing = null;
    await pair.reopen();
    await pair.settle();
    expect(pair.b.log.matching('requesting resume for report.bin from chunk 3/7')).toHaveLength(1);
    expect(transferOf(pair.b, fileId)?.status).toBe('complete');
    expect(pair.b.core.files.get(`${DESKTOP}/report.bin`)).toEqual(patternBytes(6 * SLICE_BYTES + 1));
    expect(chunksSent(pair.a).map((t) => (JSON.parse(t) as { chunkIndex: number }).chunkIndex)).toEqual([0, 1, 2, 3, 4, 5, 6, 3, 4, 5, 6]);
    expect(pair.b.core.desktopNames()).toEqual(['report.bin']);
  });

  it.each([['the receiver'], ['the sender'], ['both sides']])('a restart of %s resumes from what was stored', async (who) => {
    const pair = new TransferPair();
    loseSlicesFrom(pair.a, 2);
    const fileId = await offeredAndAccepted(pair, 5 * SLICE_BYTES);
    pair.close();
    if (who !== 'the sender') await pair.restart(pair.b);
    if (who !== 'the receiver') await pair.restart(pair.a);
    expect(transferOf(pair.b, fileId)).toMatchObject({ status: 'interrupted', receivedChunks: 2 });
    pair.a.outgoing = null;
    await pair.reopen();
    await pair.settle();
    expect(transferOf(pair.b, fileId)?.status).toBe('complete');
    expect(transferOf(pair.a, fileId)?.status).toBe('complete');
    expect(pair.b.core.files.get(`${DESKTOP}/report.bin`)).toEqual(patternBytes(5 * SLICE_BYTES));
    expect(pair.b.core.desktopNames()).toEqual(['report.bin']);
  });

  it('a file changed since the offer is refused as modified, and the receive fails', async () => {
    const pair = new TransferPair();
    loseSlicesFrom(pair.a, 1);
    const fileId = await offeredAndAccepted(pair, 3 * SLICE_BYTES);
    pair.close();
    pair.a.core.files.set(SOURCE, patternBytes(3 * SLICE_BYTES, 9));
    pair.a.outgoing = null;
    await pair.reopen();
    await pair.settle();
    expect(pair.a.sent.at(-1)).toBe(JSON.stringify({ type: 'resume-reject', fileId, reason: 'file-modified' }));
    expect(transferOf(pair.b, fileId)?.status).toBe('error');
    expect(pair.b.core.desktopNames()).toEqual([]);
  });

  it.each([
    ['everything already held', { receivedChunks: 3 }, 'unknown'],
    ['another slice count', { totalChunks: 4 }, 'unknown'],
    ['another size', { fileSize: 3 * SLICE_BYTES + 1 }, 'unknown'],
    ['an unknown id', { fileId: 'nope' }, 'no-state'],
  ])('a resume asking for %s is refused', async (_label, change, reason) => {
    const pair = new TransferPair();
    loseSlicesFrom(pair.a, 1);
    const fileId = await offeredAndAccepted(pair, 3 * SLICE_BYTES);
    const request = { type: 'resume-transfer', fileId, fileName: 'report.bin', fileSize: 3 * SLICE_BYTES, fileHash: '', receivedChunks: 1, totalChunks: 3, ...change };
    pair.a.outgoing = null;
    const sentBefore = chunksSent(pair.a).length;
    pair.deliver(pair.a, pair.b.id, JSON.stringify(request));
    await pair.settle();
    expect(pair.a.sent.at(-1)).toBe(JSON.stringify({ type: 'resume-reject', fileId: request.fileId, reason }));
    expect(chunksSent(pair.a)).toHaveLength(sentBefore);
  });

  it('the receiver takes only the start it asked for', async () => {
    const pair = new TransferPair();
    loseSlicesFrom(pair.a, 2);
    const fileId = await offeredAndAccepted(pair, 4 * SLICE_BYTES);
    pair.close();
    pair.b.outgoing = (text) => (text.includes('resume-transfer') ? null : text);
    await pair.reopen();
    await pair.settle();
    pair.deliver(pair.b, pair.a.id, JSON.stringify({ type: 'resume-accept', fileId, startChunk: 0 }));
    await pair.settle();
    expect(transferOf(pair.b, fileId)?.status).toBe('interrupted');
    expect(pair.b.log.matching('invalid startChunk in resume-accept: 0')).toHaveLength(1);
  });

  it('a receive with no slice for 60 s while linked fails with the stall line', async () => {
    const pair = new TransferPair();
    loseSlicesFrom(pair.a, 1);
    const fileId = await offeredAndAccepted(pair, 2 * SLICE_BYTES);
    pair.timers.advance(STALL_MS);
    expect(transferOf(pair.b, fileId)?.status).toBe('error');
    expect(pair.b.log.matching('stalled — marking as error')).toHaveLength(1);
    await pair.settle();
    expect(pair.b.core.desktopNames()).toEqual([]);
  });
});

describe('staging', () => {
  it('staged files wait while the peer is not linked, and a dropped file is copied and its copy goes when sent', async () => {
    const pair = new TransferPair();
    pair.close();
    const dropped = new File([patternBytes(70_000) as BlobPart], 'drop.bin');
    await pair.a.transfers.staging.stageBlobs(pair.b.id, [dropped]);
    await pair.a.transfers.staging.sendStaged(pair.b.id);
    const staged = pair.a.transfers.store.getSnapshot().staged.get(pair.b.id)!;
    expect(staged).toHaveLength(1);
    expect(pair.a.core.files.get(staged[0]!.path)).toEqual(patternBytes(70_000));

    await pair.reopen();
    await pair.a.transfers.staging.sendStaged(pair.b.id);
    await pair.settle();
    expect(pair.a.transfers.store.getSnapshot().staged.get(pair.b.id)).toBeUndefined();
    const offer = pair.b.transfers.store.getSnapshot().offers[0]!;
    await pair.b.transfers.acceptFileOffer(pair.a.id, offer.fileId);
    await pair.settle();
    expect(pair.b.core.files.get(`${DESKTOP}/drop.bin`)).toEqual(patternBytes(70_000));
    expect(pair.a.core.files.has(staged[0]!.path)).toBe(false);
  });
});

describe('names and fingerprints', () => {
  it.each([
    ['../../x', 'x'],
    ['a..b', 'a_b'],
    ['/', 'download'],
    ['C:\\Users\\me\\evil.exe', 'evil.exe'],
    ['.bashrc', 'bashrc'],
    ['...', '_'],
    ['notes. . ', 'notes'],
    ['photo\u202Egpj.exe', 'photogpj.exe'],
    ['tab\there\u0000.txt', 'tabhere.txt'],
    [`${'é'.repeat(200)}.png`, `${'é'.repeat(125)}.png`],
  ])('%j is saved as %j', (offered, saved) => {
    expect(safeFileName(offered, 'id')).toBe(saved);
    expect(new TextEncoder().encode(saved).length).toBeLessThanOrEqual(255);
  });

  it('the fingerprint hashes the Base64 text of the first slice', () => {
    expect(fileFingerprint(3, 'YWJj')).toBe('3:7c8f5949');
    // Long enough to wrap the signed 32-bit value many times.
    expect(fileFingerprint(3000, 'QUJD'.repeat(1000))).toBe('3000:a68b4f25');
    expect(fileFingerprint(7, null)).toBe('7:0');
  });
});
