import { useCallback, useMemo } from 'react';
import { FILE_OFFER, type ChatMessage } from '../../messaging/messageStore';
import type { TransferSnapshot } from '../../transfer';
import { shallowEqual } from '../hooks/useStore';
import { parseOfferBody } from './offerBody';
import { formatSize } from './sizes';
import { TransferProgress } from './TransferProgress';
import { useTransfers } from './useTransfers';

export interface ConversationTransfersProps {
  peerId: string;
  peerName: string;
  messages: readonly ChatMessage[];
}

/**
 * Drawn after the messages: the peer's folder offers, each file with a
 * "download" button, and the peer's transfers that no file-offer record
 * announces (files asked for from a folder).
 */
export function ConversationTransfers({ peerId, peerName, messages }: ConversationTransfersProps) {
  const announced = useMemo(() => {
    const ids = new Set<string>();
    for (const m of messages) {
      if (m.messageType !== FILE_OFFER) continue;
      const body = parseOfferBody(m.body);
      if (body) ids.add(body.fileId);
    }
    return ids;
  }, [messages]);
  const select = useCallback(
    (s: TransferSnapshot) => ({
      dirOffers: s.dirOffers.filter((o) => o.fromPeerId === peerId),
      unannounced: [...s.transfers.values()].filter((t) => t.peerId === peerId && !announced.has(t.fileId)),
    }),
    [peerId, announced],
  );
  const [transfers, { dirOffers, unannounced }] = useTransfers(select, (a, b) => shallowEqual(a.dirOffers, b.dirOffers) && shallowEqual(a.unannounced, b.unannounced));
  if (dirOffers.length === 0 && unannounced.length === 0) return null;
  return (
    <div className="conversation-transfers">
      {dirOffers.map((offer) => (
        <section key={offer.dirId} className="dir-offer" data-testid="dir-offer" aria-label={`${peerName} shares directory ${offer.dirName}`}>
          <p>
            {peerName} shares directory: <span className="file-name">{`${offer.dirName}/`}</span>
          </p>
          <ul>
            {offer.files.map((file) => (
              <li key={file.name} data-testid="dir-file">
                <span className="file-name">{file.name}</span> <span className="file-size">{formatSize(file.size)}</span>{' '}
                <button
                  type="button"
                  className="text-button"
                  aria-label={`download ${file.name}`}
                  onClick={() => transfers?.requestFileFromDir(offer.dirId, file.name)}
                >
                  download
                </button>
              </li>
            ))}
          </ul>
        </section>
      ))}
      {unannounced.map((t) => (
        <div key={t.fileId} className="file-card" data-testid="transfer-row" data-file-id={t.fileId}>
          <p className="file-line">
            <span>{t.direction === 'send' ? 'sending ' : 'receiving '}</span>
            <span className="file-name">{t.fileName}</span> <span className="file-size">{formatSize(t.fileSize)}</span>
          </p>
          <TransferProgress transfer={t} />
        </div>
      ))}
    </div>
  );
}
