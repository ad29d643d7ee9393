import { useCallback } from 'react';
import type { StagedFile, TransferSnapshot } from '../../transfer';
import { useChatApi } from '../chat/chatApi';
import { Icon } from '../common/Icon';
import { useStore } from '../hooks/useStore';
import { useTransfers } from './useTransfers';

const NONE: readonly StagedFile[] = Object.freeze([]);

/**
 * The files staged for the peer, each with a remove button, and "send" with
 * the count. They stay while the peer is not linked and go when it is.
 */
export function StagedFiles({ peerId }: { peerId: string }) {
  const select = useCallback((s: TransferSnapshot) => s.staged.get(peerId) ?? NONE, [peerId]);
  const [transfers, staged] = useTransfers(select);
  const linked = useStore(useChatApi().session, (s) => s.connectedPeerIds.has(peerId));
  if (!transfers || staged.length === 0) return null;
  return (
    <div className="staged-files" data-testid="staged-files">
      {staged.map((file) => (
        <span key={file.path} className="staged-file" data-testid="staged-file">
          {file.name}
          <button
            type="button"
            className="icon-button"
            aria-label={`remove ${file.name}`}
            title={`remove ${file.name}`}
            onClick={() => transfers.staging.unstage(peerId, file.path)}
          >
            <Icon name="close" size={12} />
          </button>
        </span>
      ))}
      <button
        type="button"
        className="text-button send-files"
        disabled={!linked}
        title={linked ? undefined : 'the peer is not linked'}
        onClick={() => void transfers.staging.sendStaged(peerId)}
      >
        {`send ${staged.length} ${staged.length === 1 ? 'file' : 'files'}`}
      </button>
    </div>
  );
}
