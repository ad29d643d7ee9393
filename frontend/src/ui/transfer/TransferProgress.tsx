import type { FileTransfer } from '../../transfer';
import { progressLabel } from './sizes';

/** A transfer's bar and its label ("42%", "paused 42%", "done", "error"), with the reason of a failure. */
export function TransferProgress({ transfer }: { transfer: FileTransfer }) {
  const label = progressLabel(transfer.status, transfer.progress);
  return (
    <div className="transfer-progress" data-testid="transfer-progress" data-status={transfer.status}>
      <progress max={1} value={transfer.status === 'complete' ? 1 : transfer.progress} aria-label={`${transfer.fileName} ${label}`} />
      <span className="transfer-label" data-testid="transfer-label">
        {label}
      </span>
      {transfer.failure && (
        <span className="transfer-failure" data-testid="transfer-failure">
          {transfer.failure}
        </span>
      )}
    </div>
  );
}
