/**
 * The sending side: offering a file, the one send loop of each transfer
 * (read ahead, flow-controlled on the channel's queue), and the answers to
 * accepts and resume requests.
 */

import type { EnvelopeOf } from '../messaging/envelope';
import { utf8Length } from '../net/peer/rtc';
import {
  BUFFER_HIGH_BYTES,
  BUFFER_LOW_BYTES,
  MAX_LARGE_FILE_BYTES,
  MAX_LARGE_SLICES,
  READ_AHEAD_SLICES,
  SLICE_BYTES,
  SLICE_ENVELOPE_BYTES,
  sliceChars,
  sliceCount,
} from './constants';
import { baseName } from './fileNames';
import type { TransferKit } from './transferKit';
import type { FileTransfer } from './types';

export const PEER_CANNOT_RECEIVE = 'peer cannot receive file slices';

/** How a send loop ended. */
type LoopEnd = 'complete' | 'failed' | 'stopped';

export interface Sending {
  /** Offers one file to the peer; the new transfer, or null when it was not offered. */
  sendOffer(peerId: string, path: string): Promise<FileTransfer | null>;
  /** Makes the send record of a file and sends its `file-offer` (also the answer to a folder request). */
  offerFile(peerId: string, path: string, size: number, fileId: string, withRecord: boolean): Promise<FileTransfer | null>;
  handleAccept(peerId: string, envelope: EnvelopeOf<'file-accept'>): void;
  handleResumeRequest(peerId: string, envelope: EnvelopeOf<'resume-transfer'>): Promise<void>;
  /** Stops the peer's send loops (its link closed): they become interrupted. */
  stopForPeer(peerId: string): void;
  /** Whether a send loop runs for the transfer. */
  isSending(fileId: string): boolean;
  /** Called when a send ends for good (complete or failed): staged copies go. */
  onSendEnded?: (transfer: FileTransfer) => void;
}

export function createSending(kit: TransferKit): Sending {
  const { store, log, links } = kit;
  /** The running loops, one per transfer: set to false to stop one. */
  const loops = new Map<string, { running: boolean }>();

  const send = (peerId: string, envelope: object): boolean => links.send(peerId, JSON.stringify(envelope));

  const ended = (fileId: string) => {
    const transfer = store.transfer(fileId);
    if (transfer && (transfer.status === 'complete' || transfer.status === 'error')) sending.onSendEnded?.(transfer);
  };

  const fail = (fileId: string, ...why: unknown[]) => {
    log.error(...why);
    kit.setStatus(fileId, 'error');
    ended(fileId);
  };

  /** Waits while the channel holds more than the high mark; false when the link went. */
  const roomOnLink = async (peerId: string): Promise<boolean> => {
    if ((links.bufferedAmount?.(peerId) ?? 0) <= BUFFER_HIGH_BYTES) return true;
    return links.whenBufferedAtMost ? links.whenBufferedAtMost(peerId, BUFFER_LOW_BYTES) : true;
  };

  async function runLoop(fileId: string, peerId: string, path: string, start: number, state: { running: boolean }): Promise<LoopEnd> {
    const entry = await kit.lookUp(path);
    if (!entry) return (fail(fileId, 'send error:', 'file not found', path), 'failed');
    const size = entry.size;
    // The limit of the peer was checked when the file was offered (the peer may not have
    // repeated its announcement yet on a link that just opened); here only the absolute ones.
    if (size > MAX_LARGE_FILE_BYTES) return (fail(fileId, 'file too large to send', size), 'failed');
    const offered = store.transfer(fileId)?.fileSize;
    if (offered !== undefined && offered !== size) return (fail(fileId, 'send error:', 'file changed size since the offer'), 'failed');
    const n = sliceCount(size);
    if (n > MAX_LARGE_SLICES) return (fail(fileId, 'too many chunks', n), 'failed');
    if (start >= n) return (fail(fileId, 'startChunk', start, '>= totalChunks', n), 'failed');

    const reads = new Map<number, Promise<string>>();
    const readAhead = (from: number) => {
      for (let i = from; i < Math.min(n, from + READ_AHEAD_SLICES); i += 1) {
        if (!reads.has(i)) reads.set(i, kit.bulk('read_file_chunk', { path, offset: i * SLICE_BYTES, length: SLICE_BYTES }));
      }
    };
    try {
      for (let i = start; i < n; i += 1) {
        readAhead(i);
        const data = await reads.get(i)!;
        reads.delete(i);
        if (!state.running) return 'stopped';
        // A short read in the middle would shift every later slice.
        if (data.length !== sliceChars(size, i)) return (fail(fileId, 'send error:', `short read at chunk ${i}`), 'failed');
        const text = kit.deps.alterOutgoingSlice?.(fileId, i, data) ?? data;
        if (!(await roomOnLink(peerId)) || !state.running) return 'stopped';
        const chunk: EnvelopeOf<'file-chunk'> = { type: 'file-chunk', fileId, chunkIndex: i, totalChunks: n, data: text };
        if (!send(peerId, chunk)) {
          log.warn('data channel closed during transfer');
          return 'stopped';
        }
        store.patchTransfer(fileId, { progress: (i + 1) / n });
      }
    } catch (error) {
      return (fail(fileId, 'send error:', error), 'failed');
    } finally {
      // Reads started ahead of a stop must not surface as unhandled rejections.
      for (const pending of reads.values()) pending.catch(() => undefined);
    }
    kit.setStatus(fileId, 'complete', { progress: 1 });
    ended(fileId);
    return 'complete';
  }

  /** Starts the transfer's send loop from `start` unless one runs already. */
  function startLoop(transfer: FileTransfer, start: number): void {
    const path = transfer.savedPath;
    if (!path || loops.has(transfer.fileId)) return;
    const state = { running: true };
    loops.set(transfer.fileId, state);
    kit.setStatus(transfer.fileId, 'transferring');
    void runLoop(transfer.fileId, transfer.peerId, path, start, state)
      .then((end) => {
        if (end === 'stopped' && store.transfer(transfer.fileId)?.status === 'transferring') {
          kit.setStatus(transfer.fileId, 'interrupted');
        }
      })
      .finally(() => loops.delete(transfer.fileId));
  }

  /** A new send record of the file at `path`, shown at once. */
  function newSend(peerId: string, path: string, size: number, fileId: string, fields: Partial<FileTransfer>): FileTransfer {
    const transfer: FileTransfer = { fileId, fileName: baseName(path), fileSize: size, peerId, direction: 'send', progress: 0, status: 'pending', savedPath: path, ...fields };
    store.putTransfer(transfer);
    return transfer;
  }

  /** Our own record of the offer in the conversation. */
  function recordOwnOffer(transfer: FileTransfer): void {
    const local = kit.deps.localPeerId();
    if (!local) return;
    const { fileId, fileName, fileSize, peerId } = transfer;
    kit.deps.recordOffer({ senderPeerId: local, senderName: kit.deps.localName(), recipientPeerId: peerId, fileId, fileName, fileSize });
  }

  async function offerFile(peerId: string, path: string, size: number, fileId: string, withRecord: boolean): Promise<FileTransfer | null> {
    const [fileHash, sha256] = await Promise.all([kit.fingerprint(path, size), kit.sha256(path, fileId)]);
    const transfer = newSend(peerId, path, size, fileId, { fileHash, ...(sha256 ? { sha256 } : {}) });
    kit.persist(transfer);
    const offer: EnvelopeOf<'file-offer'> = { type: 'file-offer', fileId, fileName: transfer.fileName, fileSize: size, fileHash };
    if (sha256) offer.sha256 = sha256;
    send(peerId, offer);
    if (withRecord) recordOwnOffer(transfer);
    return store.transfer(fileId) ?? null;
  }

  /** A refused offer still shows its card, with the reason. */
  function refuseForLink(peerId: string, path: string, size: number): FileTransfer | null {
    log.warn(PEER_CANNOT_RECEIVE, '—', kit.tag(peerId), 'takes at most', links.maxMessageSize?.(peerId), 'bytes per message');
    const transfer = newSend(peerId, path, size, kit.newFileId(), { status: 'error', failure: PEER_CANNOT_RECEIVE });
    recordOwnOffer(transfer);
    return transfer;
  }

  const sending: Sending = {
    async sendOffer(peerId, path) {
      try {
        const entry = await kit.lookUp(path);
        if (!entry) return null;
        if (entry.size > kit.maxFileBytes(peerId)) {
          log.warn('file too large to send', entry.size);
          return null;
        }
        if (!kit.fits(entry.size, peerId)) {
          log.warn('too many in-flight transfers — rejecting new send');
          return null;
        }
        const largest = links.maxMessageSize?.(peerId);
        if (largest !== undefined && largest < SLICE_ENVELOPE_BYTES) return refuseForLink(peerId, path, entry.size);
        return await offerFile(peerId, path, entry.size, kit.newFileId(), true);
      } catch (error) {
        log.error('sendFileOffer failed:', error);
        return null;
      }
    },
    offerFile,
    handleAccept(peerId, envelope) {
      const transfer = kit.ownedBy(envelope.fileId, peerId);
      // Only an offer still waiting starts a loop: a repeated accept starts no second one.
      if (!transfer || transfer.direction !== 'send' || transfer.status !== 'pending') return;
      startLoop(transfer, 0);
    },
    async handleResumeRequest(peerId, envelope) {
      const { fileId } = envelope;
      const transfer = kit.ownedBy(fileId, peerId);
      const reject = (reason: 'no-state' | 'file-modified' | 'unknown', ...why: unknown[]) => {
        if (reason === 'unknown') log.warn(...why);
        else log.info(...why);
        send(peerId, { type: 'resume-reject', fileId, reason });
      };
      if (!transfer || transfer.direction !== 'send' || !transfer.savedPath) {
        return reject('no-state', 'rejected resume for', fileId, '— no local state');
      }
      if (loops.has(fileId)) return; // its loop runs already: a repeated request changes nothing
      const entry = await kit.lookUp(transfer.savedPath);
      if (!entry) return reject('no-state', 'rejected resume for', fileId, '— no local state');
      // The file as it is now must be the file that was offered.
      const current = await kit.fingerprint(transfer.savedPath, entry.size);
      if (current !== transfer.fileHash || (envelope.fileHash !== '' && envelope.fileHash !== transfer.fileHash)) {
        return reject('file-modified', 'rejected resume for', fileId, '— file modified since last transfer');
      }
      const n = sliceCount(transfer.fileSize);
      if (envelope.fileSize !== transfer.fileSize || envelope.totalChunks !== n || envelope.receivedChunks >= n) {
        return reject('unknown', 'rejected resume for', fileId, '— chunk count mismatch');
      }
      if (loops.has(fileId)) return;
      send(peerId, { type: 'resume-accept', fileId, startChunk: envelope.receivedChunks });
      log.info('accepted resume for', transfer.fileName, 'sending from chunk', envelope.receivedChunks);
      startLoop(transfer, envelope.receivedChunks);
    },
    stopForPeer(peerId) {
      for (const transfer of store.transfers()) {
        if (transfer.peerId !== peerId || transfer.direction !== 'send') continue;
        const loop = loops.get(transfer.fileId);
        if (loop) loop.running = false;
        if (transfer.status === 'transferring') kit.setStatus(transfer.fileId, 'interrupted');
      }
    },
    isSending: (fileId) => loops.has(fileId),
  };
  return sending;
}

/** The UTF-8 size of an envelope's text, for checks against the link's largest message. */
export function envelopeBytes(envelope: object): number {
  return utf8Length(JSON.stringify(envelope));
}
