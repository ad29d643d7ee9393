import './transfer.css';
import type { ChatMessage } from '../../messaging/messageStore';
import type { TransferSnapshot } from '../../transfer';
import { FilePreview } from './FilePreview';
import { parseOfferBody } from './offerBody';
import { formatSize } from './sizes';
import { TransferProgress } from './TransferProgress';
import { useTransfers } from './useTransfers';

/**
 * A file-offer record as a card: what was offered, then the transfer's
 * progress when there is one, else "accept" while the offer is open and not
 * our own. Only a transfer or offer of the record's own peer is shown: a
 * record naming another peer's file id shows no stranger's progress.
 */
export function FileCard({ message, own }: { message: ChatMessage; own: boolean }) {
  const body = parseOfferBody(message.body);
  const peerId = own ? message.recipientPeerId : message.senderPeerId;
  const fileId = body?.fileId ?? '';
  const select = (s: TransferSnapshot) => {
    const transfer = s.transfers.get(fileId);
    return {
      transfer: transfer && transfer.peerId === peerId ? transfer : undefined,
      offer: s.offers.find((o) => o.fileId === fileId && o.fromPeerId === peerId),
    };
  };
  const [transfers, { transfer, offer }] = useTransfers(select, (a, b) => a.transfer === b.transfer && a.offer === b.offer);
  if (!body) return <em className="unopened-body">unreadable file offer</em>;
  return (
    <div className="file-card" data-testid="file-card" data-file-id={body.fileId}>
      <p className="file-line">
        <span>{own ? 'sent a file: ' : 'offers a file: '}</span>
        <span className="file-name" data-testid="file-name">
          {body.fileName}
        </span>{' '}
        <span className="file-size">{formatSize(body.fileSize)}</span>
      </p>
      {transfer ? (
        <>
          <TransferProgress transfer={transfer} />
          <FilePreview transfers={transfers} transfer={transfer} />
        </>
      ) : (
        offer &&
        !own && (
          <button type="button" className="text-button accept-file" onClick={() => void transfers?.acceptFileOffer(peerId, body.fileId)}>
            accept
          </button>
        )
      )}
    </div>
  );
}
