/**
 * The receiving side: offers that arrive, accepting one, slices written to
 * the partial file as they come (checked one by one), the whole-file check,
 * the stall timer, and the resume of an interrupted receive.
 */

import type { EnvelopeOf } from '../messaging/envelope';
import type { TimerHandle } from '../net/deps';
import {
  MAX_OFFERS_PER_PEER,
  MAX_SLICE_CHARS,
  SLICE_BYTES,
  STALL_MS,
  sliceChars,
  sliceCount,
} from './constants';
import { safeFileName } from './fileNames';
import { isTransferId, type TransferKit } from './transferKit';
import type { FileTransfer } from './types';

export const DAMAGED_IN_TRANSIT = 'file damaged in transit';

/** A receive being written: the next slice it takes and the chain of its writes. */
interface Receive {
  next: number;
  readonly total: number;
  readonly size: number;
  /** The partial file's path, for the whole-file hash. */
  path: string;
  writes: Promise<void>;
  stall: TimerHandle | null;
  /** The start index this side asked to resume from, while it waits for the answer. */
  askedStart: number | null;
}

export interface Receiving {
  handleIncomingOffer(peerId: string, envelope: EnvelopeOf<'file-offer'>): void;
  acceptOffer(peerId: string, fileId: string): Promise<void>;
  handleChunk(peerId: string, envelope: EnvelopeOf<'file-chunk'>): Promise<void> | undefined;
  /** Asks the peer to resume each of its interrupted receives (its link opened). */
  requestResumes(peerId: string): Promise<void>;
  handleResumeAccept(peerId: string, envelope: EnvelopeOf<'resume-accept'>): void;
  handleResumeReject(peerId: string, envelope: EnvelopeOf<'resume-reject'>): void;
  /** The peer's link closed: its receives become interrupted, resumable from what is on disk. */
  interruptForPeer(peerId: string): void;
  destroy(): void;
}

export function createReceiving(kit: TransferKit): Receiving {
  const { store, log, call, timers } = kit;
  const receives = new Map<string, Receive>();
  /** Receives whose resume or completion is being worked out, so it runs once at a time. */
  const settling = new Set<string>();

  const send = (peerId: string, envelope: object): boolean => kit.links.send(peerId, JSON.stringify(envelope));

  const stopStall = (receive: Receive | undefined) => {
    if (receive?.stall != null) timers.clearTimeout(receive.stall);
    if (receive) receive.stall = null;
  };

  /** Fails the receive: its partial file goes, nothing is saved. */
  const fail = (fileId: string, failure?: string) => {
    stopStall(receives.get(fileId));
    receives.delete(fileId);
    kit.setStatus(fileId, 'error', failure ? { failure } : {});
    void call('discard_partial_file', { transferId: fileId }).catch((error: unknown) => log.warn('failed to discard partial file', error));
  };

  const restartStall = (fileId: string, receive: Receive) => {
    stopStall(receive);
    receive.stall = timers.setTimeout(() => {
      receive.stall = null;
      log.warn('transfer', fileId, 'stalled — marking as error');
      fail(fileId);
    }, STALL_MS);
  };

  async function finish(fileId: string, receive: Receive): Promise<void> {
    const transfer = store.transfer(fileId);
    if (!transfer) return;
    stopStall(receive);
    receives.delete(fileId);
    try {
      if (transfer.sha256) {
        const got = await kit.sha256(receive.path, fileId);
        if (got !== transfer.sha256) {
          log.error('sha256 mismatch for', transfer.fileName, '— discarding');
          fail(fileId, DAMAGED_IN_TRANSIT);
          return;
        }
      }
      const name = safeFileName(transfer.fileName, fileId);
      const savedPath = await call('finish_partial_file', { transferId: fileId, fileName: name });
      log.info('saved to', savedPath);
      kit.setStatus(fileId, 'complete', { progress: 1, savedPath, receivedChunks: receive.total });
    } catch (error) {
      log.error('save error:', error);
      fail(fileId);
    }
  }

  /**
   * Writes one checked slice. The call goes out at once, so writes follow each
   * other without waiting for the answer before (the core takes them in
   * order); their answers are checked in order behind the ones before.
   */
  function write(fileId: string, receive: Receive, index: number, data: string): Promise<void> {
    const expected = Math.min(SLICE_BYTES, receive.size - index * SLICE_BYTES);
    const written = kit.bulk('write_partial_file', { transferId: fileId, offset: index * SLICE_BYTES, data });
    written.catch(() => undefined); // looked at in its turn below
    receive.writes = receive.writes.then(async () => {
      if (receives.get(fileId) !== receive) return;
      const wrote = await written;
      if (receives.get(fileId) !== receive) return;
      if (wrote !== expected) throw new Error(`chunk ${index} held ${wrote} bytes, not ${expected}`);
      store.patchTransfer(fileId, { progress: (index + 1) / receive.total, receivedChunks: index + 1 });
      if (index + 1 === receive.total) await finish(fileId, receive);
    }).catch((error: unknown) => {
      if (receives.get(fileId) !== receive) return;
      log.error('save error:', error);
      fail(fileId);
    });
    return receive.writes;
  }

  const receiving: Receiving = {
    handleIncomingOffer(peerId, envelope) {
      const { fileId, fileName, fileSize } = envelope;
      if (!isTransferId(fileId)) {
        log.warn('rejected incoming file offer', '— unusable id from', kit.tag(peerId));
        return;
      }
      if (store.transfer(fileId) || store.offer(fileId)) return; // known already: a repeat changes nothing
      if (fileSize > kit.maxFileBytes(peerId) || !Number.isInteger(fileSize)) {
        log.warn('rejected incoming file offer', fileSize);
        return;
      }
      if (store.offers().filter((o) => o.fromPeerId === peerId).length >= MAX_OFFERS_PER_PEER) {
        log.warn('rejected incoming file offer', '— too many open offers from', kit.tag(peerId));
        return;
      }
      if (!kit.fits(fileSize, peerId)) {
        log.warn('too many in-flight transfers — rejecting offer');
        return;
      }
      store.addOffer({ fileId, fileName, fileSize, fileHash: envelope.fileHash ?? '', fromPeerId: peerId, ...(envelope.sha256 ? { sha256: envelope.sha256 } : {}) });
      const local = kit.deps.localPeerId();
      if (local) {
        kit.deps.recordOffer({ senderPeerId: peerId, senderName: kit.deps.peerName(peerId), recipientPeerId: local, fileId, fileName, fileSize });
      }
    },

    async acceptOffer(peerId, fileId) {
      const offer = store.offer(fileId);
      if (!offer || offer.fromPeerId !== peerId) return;
      if (offer.fileSize > kit.maxFileBytes(peerId)) {
        log.warn('rejected file offer', offer.fileSize);
        store.dropOffer(fileId);
        return;
      }
      if (!kit.fits(offer.fileSize, peerId)) {
        log.warn('too many in-flight transfers — rejecting accept');
        return;
      }
      store.dropOffer(fileId);
      const totalChunks = sliceCount(offer.fileSize);
      const transfer: FileTransfer = {
        fileId,
        fileName: offer.fileName,
        fileSize: offer.fileSize,
        peerId,
        direction: 'receive',
        progress: 0,
        status: 'transferring',
        ...(offer.fileHash ? { fileHash: offer.fileHash } : {}),
        ...(offer.sha256 ? { sha256: offer.sha256 } : {}),
        totalChunks,
        receivedChunks: 0,
      };
      let path: string;
      try {
        await call('discard_partial_file', { transferId: fileId });
        path = (await call('open_partial_file', { transferId: fileId })).path;
      } catch (error) {
        log.error('save error:', error);
        store.putTransfer({ ...transfer, status: 'error' });
        return;
      }
      // Recorded once its partial file exists: from here on its slices are taken.
      receives.set(fileId, { next: 0, total: totalChunks, size: offer.fileSize, path, writes: Promise.resolve(), stall: null, askedStart: null });
      store.putTransfer(transfer);
      kit.persist(transfer);
      send(peerId, { type: 'file-accept', fileId });
    },

    handleChunk(peerId, envelope) {
      const { fileId, chunkIndex, totalChunks, data } = envelope;
      const transfer = kit.ownedBy(fileId, peerId);
      const receive = receives.get(fileId);
      if (!transfer || transfer.direction !== 'receive') {
        log.warn('rejected chunk for unknown transfer', fileId.slice(0, 64));
        return undefined;
      }
      // Slices are taken only while the receive is under way: never for a finished,
      // failed or interrupted one, whatever its sender claims.
      if (transfer.status !== 'transferring' || !receive || receive.askedStart !== null) {
        log.warn('rejected chunk for transfer not receiving', fileId);
        return undefined;
      }
      if (data.length > MAX_SLICE_CHARS) {
        log.warn('rejected oversized chunk data', data.length, 'chars');
        return void fail(fileId);
      }
      if (totalChunks !== receive.total) {
        log.warn('rejected chunk with mismatched totalChunks', totalChunks);
        return void fail(fileId);
      }
      if (chunkIndex < receive.next && chunkIndex >= 0) {
        log.debug('ignored repeated chunk', chunkIndex, 'of', fileId);
        return undefined;
      }
      if (chunkIndex !== receive.next) {
        log.warn('rejected invalid chunk:', `index=${chunkIndex}`, `total=${totalChunks}`);
        return void fail(fileId);
      }
      if (data.length !== sliceChars(receive.size, chunkIndex)) {
        log.warn('rejected chunk of wrong size', chunkIndex, data.length, 'chars');
        return void fail(fileId);
      }
      receive.next += 1;
      restartStall(fileId, receive);
      return write(fileId, receive, chunkIndex, data);
    },

    async requestResumes(peerId) {
      for (const transfer of store.transfers()) {
        if (transfer.peerId !== peerId || transfer.direction !== 'receive') continue;
        if (transfer.status !== 'interrupted' || settling.has(transfer.fileId)) continue;
        const { fileId } = transfer;
        settling.add(fileId);
        try {
          const held = await call('get_partial_file_size', { transferId: fileId });
          if (held === null) {
            log.warn('cannot resume transfer', fileId, '— partial file missing');
            fail(fileId);
            continue;
          }
          if (held > transfer.fileSize) {
            log.warn('cannot resume transfer', fileId, '— partial file larger than the offer');
            fail(fileId);
            continue;
          }
          const total = sliceCount(transfer.fileSize);
          const slices = held === transfer.fileSize ? total : Math.min(total - 1, Math.floor(held / SLICE_BYTES));
          const partial = await call('open_partial_file', { transferId: fileId });
          const receive: Receive = { next: slices, total, size: transfer.fileSize, path: partial.path, writes: Promise.resolve(), stall: null, askedStart: slices };
          receives.set(fileId, receive);
          store.patchTransfer(fileId, { receivedChunks: slices, totalChunks: total, progress: slices / total });
          if (held === transfer.fileSize) {
            // Everything arrived before the break; only the check and the rename were left.
            kit.setStatus(fileId, 'transferring');
            await finish(fileId, receive);
            continue;
          }
          send(peerId, {
            type: 'resume-transfer',
            fileId,
            fileName: transfer.fileName,
            fileSize: transfer.fileSize,
            fileHash: transfer.fileHash ?? '',
            receivedChunks: slices,
            totalChunks: total,
          });
          log.info('requesting resume for', transfer.fileName, 'from chunk', `${slices}/${total}`);
        } catch (error) {
          log.error('cannot resume transfer', fileId, error);
        } finally {
          settling.delete(fileId);
        }
      }
    },

    handleResumeAccept(peerId, envelope) {
      const transfer = kit.ownedBy(envelope.fileId, peerId);
      const receive = receives.get(envelope.fileId);
      if (!transfer || transfer.direction !== 'receive' || transfer.status !== 'interrupted' || !receive || receive.askedStart === null) {
        log.warn('resume-accept for non-interrupted transfer');
        return;
      }
      // Only the start this side asked for: anything else would leave a gap or a repeat.
      if (envelope.startChunk !== receive.askedStart) {
        log.warn('invalid startChunk in resume-accept:', envelope.startChunk);
        return;
      }
      receive.askedStart = null;
      receive.next = envelope.startChunk;
      kit.setStatus(envelope.fileId, 'transferring');
      restartStall(envelope.fileId, receive);
      log.info('resume accepted for', transfer.fileName, 'expecting chunks from', envelope.startChunk);
    },

    handleResumeReject(peerId, envelope) {
      const transfer = kit.ownedBy(envelope.fileId, peerId);
      if (!transfer || transfer.direction !== 'receive' || transfer.status !== 'interrupted') return;
      log.warn('resume rejected for', transfer.fileName, envelope.reason);
      fail(envelope.fileId);
    },

    interruptForPeer(peerId) {
      for (const transfer of store.transfers()) {
        if (transfer.peerId !== peerId || transfer.direction !== 'receive') continue;
        if (transfer.status !== 'transferring' && transfer.status !== 'interrupted') continue;
        const receive = receives.get(transfer.fileId);
        stopStall(receive);
        const held = receive ? receive.next : (transfer.receivedChunks ?? 0);
        receives.delete(transfer.fileId);
        if (transfer.status === 'transferring') {
          log.info('transfer', transfer.fileId, 'interrupted at', held, '/', transfer.totalChunks, 'chunks — resumable');
        }
        kit.setStatus(transfer.fileId, 'interrupted', { receivedChunks: held });
      }
    },

    destroy() {
      for (const receive of receives.values()) stopStall(receive);
    },
  };
  return receiving;
}
