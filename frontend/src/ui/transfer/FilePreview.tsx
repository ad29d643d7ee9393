import { useState, type KeyboardEvent } from 'react';
import type { FileTransfer, TransferManager } from '../../transfer';
import { imageTypeOf } from '../../transfer';
import { usePreview } from './useTransfers';

/** The picture of a finished image transfer, at most 300 pixels high; hidden when it does not load. */
export function FilePreview({ transfers, transfer }: { transfers: TransferManager | undefined; transfer: FileTransfer }) {
  const enabled = transfer.status === 'complete' && imageTypeOf(transfer.fileName) !== null;
  const url = usePreview(transfers, transfer.savedPath, transfer.fileName, enabled);
  const [broken, setBroken] = useState(false);
  if (!url || broken) return null;
  const open = () => window.open(url, '_blank', 'noopener,noreferrer');
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      open();
    }
  };
  return (
    <img
      className="file-preview"
      data-testid="file-preview"
      src={url}
      alt={transfer.fileName}
      tabIndex={0}
      role="button"
      onClick={open}
      onKeyDown={onKeyDown}
      onError={() => setBroken(true)}
    />
  );
}
