/**
 * File and folder transfer as one module of the session: the sending and
 * receiving halves, folder offers, staged files, previews, the stored
 * records that outlive a restart, and what runs when a link opens or closes.
 */

import type { HandlerTable } from '../messaging/dispatcher';
import type { SessionModule } from '../messaging/sessionModule';
import type { ReadableStore } from '../services/eventStore';
import type { TransferRow } from '../services/nativeCommands';
import { MAX_LARGE_FILE_BYTES, MAX_PREVIEW_BYTES } from './constants';
import { imageTypeOf } from './fileNames';
import { createFolders, type Folders } from './folders';
import { createReceiving, type Receiving } from './receiving';
import { createSending, type Sending } from './sending';
import { createStaging, type Staging } from './staging';
import { isTransferId, transferKit, type TransferDeps, type TransferKit } from './transferKit';
import type { FileTransfer, IncomingDirOffer, IncomingFileOffer, TransferDirection, TransferSnapshot, TransferStatus } from './types';

export interface TransferManager {
  readonly store: ReadableStore<TransferSnapshot>;
  /** Offers one file; only while the peer is linked. */
  sendFileOffer(peerId: string, path: string): Promise<FileTransfer | null>;
  /** Offers the top-level files of a folder; only while the peer is linked. The folder id, or null. */
  sendDirOffer(peerId: string, folderPath: string): Promise<string | null>;
  acceptFileOffer(peerId: string, fileId: string): Promise<void>;
  requestFileFromDir(dirId: string, fileName: string): boolean;
  readonly staging: Staging;
  /** An object URL of the image at `path` (at most 20 MiB), or null. */
  readPreview(path: string, name: string): Promise<string | null>;
  /** Copies for the screens (the store's snapshot holds the same). */
  getTransfers(): FileTransfer[];
  getOffers(): IncomingFileOffer[];
  getDirOffers(): IncomingDirOffer[];
  /** The peer's interrupted receives, which ask to resume when its link opens. */
  getResumableTransfers(peerId: string): FileTransfer[];
  /** Asks the peer to resume the interrupted receives (its link opened). */
  requestResume(peerId: string): Promise<void>;
  /** The peer's link closed: sends stop, receives become interrupted (resumable from disk). */
  markErrorForPeer(peerId: string): void;
  readonly handlers: HandlerTable;
  readonly sessionModule: SessionModule;
  /** The parts, for tests. */
  readonly parts: { kit: TransferKit; sending: Sending; receiving: Receiving; folders: Folders };
}

const STATUSES: ReadonlySet<string> = new Set<TransferStatus>(['pending', 'transferring', 'complete', 'error', 'interrupted']);

/** A stored record as a transfer; one that was under way when the session ended is interrupted now. */
export function transferFromRow(row: TransferRow): FileTransfer | null {
  if (!isTransferId(row.id) || (row.direction !== 'send' && row.direction !== 'receive') || !STATUSES.has(row.status)) return null;
  if (!Number.isSafeInteger(row.size) || row.size <= 0 || row.size > MAX_LARGE_FILE_BYTES) return null;
  const direction: TransferDirection = row.direction;
  let status = row.status as TransferStatus;
  if (status === 'transferring' || (direction === 'receive' && status === 'pending')) status = 'interrupted';
  const totalChunks = Math.ceil(row.size / 65_536);
  const held = Math.min(Math.max(0, row.slicesHeld), totalChunks);
  return {
    fileId: row.id,
    fileName: row.name,
    fileSize: row.size,
    peerId: row.peerId,
    direction,
    progress: status === 'complete' ? 1 : direction === 'receive' ? held / totalChunks : 0,
    status,
    ...(row.path ? { savedPath: row.path } : {}),
    ...(row.fingerprint ? { fileHash: row.fingerprint } : {}),
    ...(row.sha256 ? { sha256: row.sha256 } : {}),
    ...(direction === 'receive' ? { totalChunks, receivedChunks: held } : {}),
  };
}

function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function createTransferManager(deps: TransferDeps): TransferManager {
  const kit = transferKit(deps);
  const { store, call, log, links } = kit;
  const sending = createSending(kit);
  const receiving = createReceiving(kit);
  const folders = createFolders(kit, sending);
  const staging = createStaging(kit, sending);
  sending.onSendEnded = (transfer) => staging.releaseCopyOf(transfer);

  const handlers: HandlerTable = {
    'file-offer': (_ctx, peerId, e) => receiving.handleIncomingOffer(peerId, e),
    'file-accept': (_ctx, peerId, e) => sending.handleAccept(peerId, e),
    // Not awaited: the dispatch would hold each slice's text until its write is answered.
    'file-chunk': (_ctx, peerId, e) => void receiving.handleChunk(peerId, e),
    'dir-offer': (_ctx, peerId, e) => folders.handleIncomingDirOffer(peerId, e),
    'file-request': (_ctx, peerId, e) => folders.handleFileRequest(peerId, e),
    'resume-transfer': (_ctx, peerId, e) => sending.handleResumeRequest(peerId, e),
    'resume-accept': (_ctx, peerId, e) => receiving.handleResumeAccept(peerId, e),
    'resume-reject': (_ctx, peerId, e) => receiving.handleResumeReject(peerId, e),
  };

  /** An interrupted receive shows what its partial file holds (the record may predate a crash). */
  async function showHeld(transfer: FileTransfer): Promise<void> {
    try {
      const held = await call('get_partial_file_size', { transferId: transfer.fileId });
      const total = transfer.totalChunks ?? 1;
      const slices = held === null ? 0 : Math.min(total, Math.floor(held / 65_536));
      store.patchTransfer(transfer.fileId, { receivedChunks: slices, progress: slices / total });
    } catch {
      // shown as stored
    }
  }

  async function loadRecords(): Promise<void> {
    let rows: TransferRow[];
    try {
      rows = await call('db_get_transfers', {});
    } catch (error) {
      log.warn('failed to load transfers', error);
      return;
    }
    for (const row of rows) {
      const transfer = transferFromRow(row);
      if (!transfer || store.transfer(transfer.fileId)) continue;
      store.putTransfer(transfer);
      if (transfer.direction === 'receive' && transfer.status === 'interrupted') await showHeld(transfer);
    }
  }

  const markErrorForPeer = (peerId: string): void => {
    // The next link's key exchange says again what the peer takes.
    kit.setLargeFiles(peerId, false);
    sending.stopForPeer(peerId);
    receiving.interruptForPeer(peerId);
  };
  const requestResume = (peerId: string): Promise<void> => receiving.requestResumes(peerId);

  return {
    store,
    getTransfers: () => store.transfers(),
    getOffers: () => [...store.offers()],
    getDirOffers: () => [...store.dirOffers()],
    getResumableTransfers: (peerId) =>
      store.transfers().filter((t) => t.peerId === peerId && t.direction === 'receive' && t.status === 'interrupted'),
    requestResume,
    markErrorForPeer,
    async sendFileOffer(peerId, path) {
      if (!links.isLinked(peerId)) return null;
      return sending.sendOffer(peerId, path);
    },
    async sendDirOffer(peerId, folderPath) {
      if (!links.isLinked(peerId)) return null;
      try {
        const entries = await call('list_directory', { path: folderPath });
        const files = entries.filter((e) => !e.is_dir).map((e) => ({ name: e.name, path: e.path, size: e.size }));
        return folders.sendDirOffer(peerId, folderPath, files);
      } catch (error) {
        log.error('failed to offer folder', error);
        return null;
      }
    },
    acceptFileOffer: (peerId, fileId) => receiving.acceptOffer(peerId, fileId),
    requestFileFromDir: (dirId, fileName) => folders.requestFromDir(dirId, fileName),
    staging,
    async readPreview(path, name) {
      const type = imageTypeOf(name);
      if (!type) return null;
      const entry = await kit.lookUp(path);
      if (!entry || entry.size > MAX_PREVIEW_BYTES) return null;
      try {
        const data = await call('read_preview_file', { path });
        return URL.createObjectURL(new Blob([base64ToBytes(data)], { type }));
      } catch {
        return null;
      }
    },
    handlers,
    sessionModule: {
      handlers,
      startup: { finishLoads: loadRecords },
      linkOpen: { resumeTransfers: requestResume },
      keyExchange: { onLargeFiles: (peerId, announced) => kit.setLargeFiles(peerId, announced) },
      linkClose: markErrorForPeer,
      end: () => {
        receiving.destroy();
        store.destroy();
      },
    },
    parts: { kit, sending, receiving, folders },
  };
}
