/**
 * Folder offers: offering the top-level files of a folder, keeping the
 * offers that arrive, asking for one file, and answering such a request with
 * a file offer of its own (and a send record, so it resumes like any other).
 */

import type { EnvelopeOf } from '../messaging/envelope';
import { MAX_DIR_FILES, MAX_DIR_OFFERS_PER_PEER } from './constants';
import { envelopeBytes, type Sending } from './sending';
import type { TransferKit } from './transferKit';

export interface FolderFile {
  name: string;
  path: string;
  size: number;
}

export interface Folders {
  /** Offers the files; the folder id, or null when it was refused. */
  sendDirOffer(peerId: string, folderPath: string, files: readonly FolderFile[]): string | null;
  handleIncomingDirOffer(peerId: string, envelope: EnvelopeOf<'dir-offer'>): void;
  requestFromDir(dirId: string, fileName: string): boolean;
  handleFileRequest(peerId: string, envelope: EnvelopeOf<'file-request'>): Promise<void>;
}

export function createFolders(kit: TransferKit, sending: Sending): Folders {
  const { store, log, links } = kit;
  /** Folders we offered: the peer and each file's path by name. */
  const offered = new Map<string, { peerId: string; paths: Map<string, string> }>();

  return {
    sendDirOffer(peerId, folderPath, files) {
      if (files.length > MAX_DIR_FILES) {
        log.warn('dir offer too large', files.length, 'files');
        return null;
      }
      const dirId = kit.newUuid();
      const dirName = folderPath.replace(/\/+$/u, '').split('/').pop() || folderPath;
      const envelope: EnvelopeOf<'dir-offer'> = { type: 'dir-offer', dirId, dirName, files: files.map(({ name, size }) => ({ name, size })) };
      // Over the link's largest message the channel would close: such an offer is not sent.
      const largest = links.maxMessageSize?.(peerId);
      const bytes = envelopeBytes(envelope);
      if (largest !== undefined && bytes > largest) {
        log.warn('dir offer too large for the link', bytes, 'bytes over', largest);
        return null;
      }
      offered.set(dirId, { peerId, paths: new Map(files.map((f) => [f.name, f.path])) });
      if (!links.send(peerId, JSON.stringify(envelope))) return null;
      return dirId;
    },

    handleIncomingDirOffer(peerId, envelope) {
      if (envelope.files.length > MAX_DIR_FILES) {
        log.warn('rejected dir offer', envelope.files.length, 'files');
        return;
      }
      const existing = store.dirOffers().find((o) => o.dirId === envelope.dirId);
      if (existing && existing.fromPeerId !== peerId) return;
      if (!existing && store.dirOffers().filter((o) => o.fromPeerId === peerId).length >= MAX_DIR_OFFERS_PER_PEER) {
        log.warn('rejected dir offer', '— too many folder offers from', kit.tag(peerId));
        return;
      }
      store.addDirOffer({ dirId: envelope.dirId, dirName: envelope.dirName, files: envelope.files, fromPeerId: peerId });
    },

    requestFromDir(dirId, fileName) {
      const offer = store.dirOffers().find((o) => o.dirId === dirId);
      if (!offer || !offer.files.some((f) => f.name === fileName)) return false;
      return links.send(offer.fromPeerId, JSON.stringify({ type: 'file-request', dirId, fileName }));
    },

    async handleFileRequest(peerId, envelope) {
      const folder = offered.get(envelope.dirId);
      if (!folder || folder.peerId !== peerId) return;
      const path = folder.paths.get(envelope.fileName);
      if (!path) return;
      const entry = await kit.lookUp(path);
      if (!entry) return;
      if (entry.size > kit.maxFileBytes(peerId)) {
        log.warn('requested file too large', entry.size);
        return;
      }
      if (!kit.fits(entry.size, peerId)) {
        log.warn('too many in-flight transfers — rejecting request');
        return;
      }
      await sending.offerFile(peerId, path, entry.size, kit.newUuid(), false);
    },
  };
}
