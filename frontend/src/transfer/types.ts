/** The records of file transfer the screens read. */

export type TransferStatus = 'pending' | 'transferring' | 'complete' | 'error' | 'interrupted';
export type TransferDirection = 'send' | 'receive';

/** One transfer, keyed by `fileId`. */
export interface FileTransfer {
  readonly fileId: string;
  readonly fileName: string;
  readonly fileSize: number;
  readonly peerId: string;
  readonly direction: TransferDirection;
  /** 0 to 1: share of slices sent or received. */
  readonly progress: number;
  readonly status: TransferStatus;
  /** Sending side: the source path; receiving side: where the file was saved. */
  readonly savedPath?: string;
  /** The weak fingerprint of the first slice ("size:hash"). */
  readonly fileHash?: string;
  /** The whole file's SHA-256, when the sender announced one. */
  readonly sha256?: string;
  readonly totalChunks?: number;
  readonly receivedChunks?: number;
  /** Why it failed, when that is worth showing ("file damaged in transit"). */
  readonly failure?: string;
}

/** A file offer that arrived and is not accepted yet. */
export interface IncomingFileOffer {
  readonly fileId: string;
  readonly fileName: string;
  readonly fileSize: number;
  readonly fileHash: string;
  readonly fromPeerId: string;
  readonly sha256?: string;
}

export interface DirOfferEntry {
  readonly name: string;
  readonly size: number;
}

/** A folder offer that arrived. */
export interface IncomingDirOffer {
  readonly dirId: string;
  readonly dirName: string;
  readonly files: readonly DirOfferEntry[];
  readonly fromPeerId: string;
}

/** A file chosen to send, waiting under the message field. */
export interface StagedFile {
  readonly path: string;
  readonly name: string;
  /** Set for a copy made from a dropped or pasted file: removed once its transfer ends. */
  readonly stageId?: string;
}

/** Everything the screens draw, replaced whole on each change. */
export interface TransferSnapshot {
  readonly transfers: ReadonlyMap<string, FileTransfer>;
  readonly offers: readonly IncomingFileOffer[];
  readonly dirOffers: readonly IncomingDirOffer[];
  /** Staged files by peer id. */
  readonly staged: ReadonlyMap<string, readonly StagedFile[]>;
}
