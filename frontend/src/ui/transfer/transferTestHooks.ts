import { testHooksEnabled } from '../../messaging/testHooks';
import type { TransferManager } from '../../transfer';

/**
 * Hooks the browser tests drive file transfer through, added to the
 * session's test hooks only when the page enabled those.
 */
export interface TransferTestHooks {
  /** The transfers held, as plain records. */
  transfers(): Array<Record<string, unknown>>;
  /** From now on, slice `chunkIndex` of every file sent has its first Base64 character changed. */
  alterOutgoingSlice(chunkIndex: number): void;
}

/** The slice rewrite the sending side asks about each slice, set by `alterOutgoingSlice`. */
let alteredIndex: number | null = null;

/** What the sender consults for each slice; undefined when test hooks are off. */
export function transferTestTap(): ((fileId: string, chunkIndex: number, data: string) => string) | undefined {
  if (!testHooksEnabled()) return undefined;
  return (_fileId, chunkIndex, data) => {
    if (alteredIndex !== chunkIndex || data.length === 0) return data;
    return (data[0] === 'A' ? 'B' : 'A') + data.slice(1);
  };
}

export function installTransferTestHooks(transfers: TransferManager): void {
  if (!testHooksEnabled() || !window.__quorvaneTest) return;
  const hooks: TransferTestHooks = {
    transfers: () => [...transfers.store.getSnapshot().transfers.values()].map((t) => ({ ...t })),
    alterOutgoingSlice: (chunkIndex) => {
      alteredIndex = chunkIndex;
    },
  };
  Object.assign(window.__quorvaneTest, hooks);
}
