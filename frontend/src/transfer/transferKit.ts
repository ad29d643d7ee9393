/**
 * What the sending and receiving halves of file transfer share: their
 * platform (native calls, links, timers), the store, the in-flight limits,
 * the stored records, and the lookups of local files.
 */

import { browserTimers, type CategoryLogger, type Timers } from '../net/deps';
import type { PeerLinks } from '../messaging/dispatcher';
import { newUlid, type FileOfferFields } from '../messaging/messageStore';
import { log as logs, peerTag } from '../services/logger';
import type { FileEntry, NativeInvoke } from '../services/nativeCommands';
import { MAX_FILE_BYTES, MAX_IN_FLIGHT, MAX_IN_FLIGHT_BYTES, MAX_LARGE_FILE_BYTES, MAX_LARGE_IN_FLIGHT_BYTES, SLICE_BYTES } from './constants';
import { fileFingerprint } from './fingerprint';
import { TransferStore } from './transferStore';
import type { FileTransfer, TransferStatus } from './types';

/** What a file-offer chat record is made of. */
export type OfferRecordFields = FileOfferFields;

export interface TransferDeps {
  call: NativeInvoke;
  /** Calls that carry slices (reads and writes); `call` when absent. */
  bulkCall?: NativeInvoke;
  /** The links as senders see them, with their queue for flow control. */
  links: PeerLinks;
  timers?: Timers;
  now?: () => number;
  localPeerId(): string | null;
  /** Our display name, for the records of our own offers. */
  localName(): string;
  /** The peer's display name (or the first 8 characters of its id). */
  peerName(peerId: string): string;
  /** Adds the chat record of a file offer to the conversation. */
  recordOffer(fields: OfferRecordFields): void;
  newFileId?(): string;
  newUuid?(): string;
  log?: CategoryLogger;
  /** Test hook: rewrites a slice's Base64 text before it leaves. */
  alterOutgoingSlice?(fileId: string, chunkIndex: number, data: string): string;
}

/** Transfer ids the core takes as partial-file and record keys. */
const TRANSFER_ID = /^[A-Za-z0-9_-]{1,64}$/u;
export const isTransferId = (id: string): boolean => TRANSFER_ID.test(id);

const IN_FLIGHT: ReadonlySet<TransferStatus> = new Set(['pending', 'transferring']);

export interface TransferKit {
  readonly deps: TransferDeps;
  readonly call: NativeInvoke;
  /** For the calls that carry slices. */
  readonly bulk: NativeInvoke;
  readonly links: PeerLinks;
  readonly timers: Timers;
  readonly store: TransferStore;
  readonly log: CategoryLogger;
  now(): number;
  newFileId(): string;
  newUuid(): string;
  /** Whether one more transfer of `size` bytes with the peer fits the in-flight limits. */
  fits(size: number, peerId: string): boolean;
  /** The largest file offered to or taken from the peer: 4 GiB when both sides announced large files, else 200 MiB. */
  maxFileBytes(peerId: string): number;
  /** The peer's latest verified key exchange announced large files (or not). */
  setLargeFiles(peerId: string, announced: boolean): void;
  /** The transfer, only when it belongs to `peerId`. */
  ownedBy(fileId: string, peerId: string): FileTransfer | undefined;
  /** Writes the transfer's record (in the background; a failure is logged). */
  persist(transfer: FileTransfer | undefined): void;
  /** Sets the status (and other fields) and stores the record. */
  setStatus(fileId: string, status: TransferStatus, patch?: Partial<FileTransfer>): FileTransfer | undefined;
  /** The local file at `path` as its folder lists it, or null. */
  lookUp(path: string): Promise<FileEntry | null>;
  /** The fingerprint of the file at `path` taken at `size`. */
  fingerprint(path: string, size: number): Promise<string>;
  /** The file's SHA-256, hashed in the core's bounded steps; null when it cannot be read. */
  sha256(path: string, jobId: string): Promise<string | null>;
  tag(peerId: string): string;
}

function parentOf(path: string): string {
  const cut = path.lastIndexOf('/');
  if (cut < 0) return '.';
  return cut === 0 ? '/' : path.slice(0, cut);
}

export function transferKit(deps: TransferDeps): TransferKit {
  const timers = deps.timers ?? browserTimers;
  const store = new TransferStore(timers);
  const log = deps.log ?? logs.file;
  const now = deps.now ?? (() => Date.now());
  const { call } = deps;
  /** Peers whose key exchange on the current link announced large files. */
  const largePeers = new Set<string>();

  const persist = (transfer: FileTransfer | undefined): void => {
    if (!transfer) return;
    void call('db_save_transfer', {
      id: transfer.fileId,
      peerId: transfer.peerId,
      direction: transfer.direction,
      name: transfer.fileName,
      size: transfer.fileSize,
      sha256: transfer.sha256 ?? '',
      fingerprint: transfer.fileHash ?? '',
      path: transfer.savedPath ?? '',
      slicesHeld: transfer.receivedChunks ?? 0,
      status: transfer.status,
    }).catch((error: unknown) => log.warn('failed to store transfer', transfer.fileId, error));
  };

  const kit: TransferKit = {
    deps,
    call,
    bulk: deps.bulkCall ?? call,
    links: deps.links,
    timers,
    store,
    log,
    now,
    newFileId: deps.newFileId ?? (() => newUlid(now())),
    newUuid: deps.newUuid ?? (() => globalThis.crypto.randomUUID()),
    fits(size, peerId) {
      const flying = store.transfers().filter((t) => IN_FLIGHT.has(t.status));
      const limit = largePeers.has(peerId) ? MAX_LARGE_IN_FLIGHT_BYTES : MAX_IN_FLIGHT_BYTES;
      return flying.length + 1 <= MAX_IN_FLIGHT && flying.reduce((sum, t) => sum + t.fileSize, 0) + size <= limit;
    },
    maxFileBytes: (peerId) => (largePeers.has(peerId) ? MAX_LARGE_FILE_BYTES : MAX_FILE_BYTES),
    setLargeFiles(peerId, announced) {
      if (announced) largePeers.add(peerId);
      else largePeers.delete(peerId);
    },
    ownedBy(fileId, peerId) {
      const transfer = store.transfer(fileId);
      return transfer && transfer.peerId === peerId ? transfer : undefined;
    },
    persist,
    setStatus(fileId, status, patch = {}) {
      const next = store.patchTransfer(fileId, { ...patch, status });
      persist(next);
      return next;
    },
    async lookUp(path) {
      try {
        const entries = await call('list_directory', { path: parentOf(path) });
        return entries.find((entry) => entry.path === path && !entry.is_dir) ?? null;
      } catch {
        return null;
      }
    },
    async fingerprint(path, size) {
      try {
        const first = await call('read_file_chunk', { path, offset: 0, length: Math.min(SLICE_BYTES, size) });
        return fileFingerprint(size, first);
      } catch {
        return fileFingerprint(size, null);
      }
    },
    async sha256(path, jobId) {
      try {
        for (;;) {
          const step = await call('sha256_file_step', { jobId, path });
          if (step.done) return step.sha256 ?? null;
        }
      } catch (error) {
        log.warn('failed to hash', path, error);
        return null;
      }
    },
    tag: peerTag,
  };
  return kit;
}
