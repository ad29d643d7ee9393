/** The checks of the file-transfer envelopes. */

import type { CheckTable, Raw } from './checkResult';
import type { DirOfferFile, EnvelopeOf } from './types';
import { isFiniteNumber, isHex64, isNonEmptyString, isRecord, isSafeInteger, isString, optional, own } from './validators';

function fileIdOnly(raw: Raw): string | null {
  const fileId = own(raw, 'fileId');
  return isNonEmptyString(fileId) ? fileId : null;
}

export const FILE_CHECKS: Pick<CheckTable, 'file-offer' | 'file-accept' | 'file-chunk' | 'dir-offer' | 'file-request' | 'resume-transfer' | 'resume-accept' | 'resume-reject'> = {
  'file-offer': (raw) => {
    const fileId = own(raw, 'fileId');
    const fileName = own(raw, 'fileName');
    const fileSize = own(raw, 'fileSize');
    const fileHash = own(raw, 'fileHash');
    if (!isNonEmptyString(fileId) || !isNonEmptyString(fileName) || !isFiniteNumber(fileSize) || fileSize <= 0) {
      return null;
    }
    if (!optional(fileHash, isString)) return null;
    const envelope: EnvelopeOf<'file-offer'> = { type: 'file-offer', fileId, fileName, fileSize };
    if (fileHash !== undefined) envelope.fileHash = fileHash;
    // An optional extension: a malformed one is left out, as a peer that does not know it would.
    const sha256 = own(raw, 'sha256');
    if (isHex64(sha256)) envelope.sha256 = sha256.toLowerCase();
    return envelope;
  },
  'file-accept': (raw) => {
    const fileId = fileIdOnly(raw);
    return fileId === null ? null : { type: 'file-accept', fileId };
  },
  'file-chunk': (raw) => {
    const fileId = fileIdOnly(raw);
    const chunkIndex = own(raw, 'chunkIndex');
    const totalChunks = own(raw, 'totalChunks');
    const data = own(raw, 'data');
    if (fileId === null || !isSafeInteger(chunkIndex) || !isSafeInteger(totalChunks) || !isString(data)) return null;
    return { type: 'file-chunk', fileId, chunkIndex, totalChunks, data };
  },
  'dir-offer': (raw) => {
    const dirId = own(raw, 'dirId');
    const dirName = own(raw, 'dirName');
    const files = own(raw, 'files');
    if (!isNonEmptyString(dirId) || !isNonEmptyString(dirName) || !Array.isArray(files)) return null;
    const checked: DirOfferFile[] = [];
    for (const file of files) {
      if (!isRecord(file)) return null;
      const name = own(file, 'name');
      const size = own(file, 'size');
      if (!isNonEmptyString(name) || !isFiniteNumber(size) || size < 0) return null;
      checked.push({ name, size });
    }
    return { type: 'dir-offer', dirId, dirName, files: checked };
  },
  'file-request': (raw) => {
    const dirId = own(raw, 'dirId');
    const fileName = own(raw, 'fileName');
    if (!isNonEmptyString(dirId) || !isNonEmptyString(fileName)) return null;
    return { type: 'file-request', dirId, fileName };
  },
  'resume-transfer': (raw) => {
    const fileId = fileIdOnly(raw);
    const fileName = own(raw, 'fileName');
    const fileSize = own(raw, 'fileSize');
    const fileHash = own(raw, 'fileHash');
    const receivedChunks = own(raw, 'receivedChunks');
    const totalChunks = own(raw, 'totalChunks');
    if (
      fileId === null ||
      !isNonEmptyString(fileName) ||
      !isFiniteNumber(fileSize) ||
      fileSize <= 0 ||
      !isString(fileHash) ||
      !isSafeInteger(receivedChunks) ||
      receivedChunks < 0 ||
      !isSafeInteger(totalChunks) ||
      totalChunks <= 0
    ) {
      return null;
    }
    return { type: 'resume-transfer', fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks };
  },
  'resume-accept': (raw) => {
    const fileId = fileIdOnly(raw);
    const startChunk = own(raw, 'startChunk');
    if (fileId === null || !isSafeInteger(startChunk)) return null;
    return { type: 'resume-accept', fileId, startChunk };
  },
  'resume-reject': (raw) => {
    const fileId = fileIdOnly(raw);
    if (fileId === null) return null;
    const reason = own(raw, 'reason');
    return {
      type: 'resume-reject',
      fileId,
      reason: reason === 'file-modified' || reason === 'no-state' ? reason : 'unknown',
    };
  },
};
