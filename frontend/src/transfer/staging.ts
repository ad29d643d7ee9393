/**
 * Files staged under the message field, by peer. Chosen files are staged by
 * path; a dropped or pasted file has none, so it is copied into the data
 * folder's staging area and sent from there like any other (so it resumes
 * too); the copy goes when its transfer ends. Staged files stay while the
 * peer is not linked and go out once it is and the user sends them.
 */

import { log as logs } from '../services/logger';
import type { Sending } from './sending';
import type { TransferKit } from './transferKit';
import { baseName, safeFileName } from './fileNames';
import type { FileTransfer, StagedFile } from './types';

/** Bytes copied per call: a bridge frame stays far below its 64 MiB limit. */
const COPY_PIECE_BYTES = 4 * 1024 * 1024;
const STAGED_PATH = /\/staging\/([A-Za-z0-9_-]{1,64})\/[^/]+$/u;

export interface Staging {
  stagePaths(peerId: string, paths: readonly string[]): void;
  /** Copies files that have no path (dropped, pasted) and stages the copies. */
  stageBlobs(peerId: string, files: readonly File[]): Promise<void>;
  unstage(peerId: string, path: string): void;
  /** Offers the peer's staged files one after another; they stay staged while it is not linked. */
  sendStaged(peerId: string): Promise<void>;
  /** A send ended for good: its staged copy, if it was one, goes. */
  releaseCopyOf(transfer: FileTransfer): void;
}

function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

export function createStaging(kit: TransferKit, sending: Sending): Staging {
  const { store, call, log, links } = kit;

  const add = (peerId: string, files: readonly StagedFile[]) => {
    const held = store.staged(peerId);
    const fresh = files.filter((f) => !held.some((h) => h.path === f.path));
    if (fresh.length > 0) store.setStaged(peerId, [...held, ...fresh]);
  };

  const removeCopy = (stageId: string) => {
    void call('remove_staged_file', { stageId }).catch((error: unknown) => log.warn('failed to remove staged copy', error));
  };

  async function copy(file: File): Promise<StagedFile> {
    const stageId = kit.newFileId();
    const name = safeFileName(file.name || 'pasted', 'pasted');
    let path: string | undefined;
    let offset = 0;
    do {
      const piece = new Uint8Array(await file.slice(offset, offset + COPY_PIECE_BYTES).arrayBuffer());
      path = await call('write_staged_file', { stageId, fileName: name, offset, data: bytesToBase64(piece) });
      offset += piece.length;
    } while (offset < file.size);
    return { path: path ?? '', name, stageId };
  }

  return {
    stagePaths(peerId, paths) {
      add(peerId, paths.map((path) => ({ path, name: baseName(path) })));
    },
    async stageBlobs(peerId, files) {
      const copies: StagedFile[] = [];
      for (const file of files) {
        try {
          copies.push(await copy(file));
        } catch (error) {
          logs.app.error('failed to stage files', error);
        }
      }
      add(peerId, copies);
    },
    unstage(peerId, path) {
      const held = store.staged(peerId);
      const gone = held.find((f) => f.path === path);
      if (!gone) return;
      store.setStaged(peerId, held.filter((f) => f !== gone));
      if (gone.stageId) removeCopy(gone.stageId);
    },
    async sendStaged(peerId) {
      if (!links.isLinked(peerId)) return;
      for (const file of store.staged(peerId)) {
        if (!links.isLinked(peerId)) return;
        const transfer = await sending.sendOffer(peerId, file.path).catch((error: unknown) => {
          logs.app.error('failed to send file offer', error);
          return null;
        });
        if (!transfer) logs.app.error('failed to send file offer', file.name);
        // Sent or refused, it leaves the staged list; a refused copy goes with it.
        store.setStaged(peerId, store.staged(peerId).filter((f) => f.path !== file.path));
        if (!transfer && file.stageId) removeCopy(file.stageId);
        if (transfer && file.stageId && (transfer.status === 'error' || transfer.status === 'complete')) removeCopy(file.stageId);
      }
    },
    releaseCopyOf(transfer) {
      const match = transfer.direction === 'send' && transfer.savedPath ? STAGED_PATH.exec(transfer.savedPath) : null;
      if (match?.[1]) removeCopy(match[1]);
    },
  };
}
