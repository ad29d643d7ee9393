import { useMemo } from 'react';
import { safetyNumber, safetyNumberRows } from '../../trust';
import { Avatar } from '../common/Avatar';
import { Modal } from './Modal';

/**
 * "Safety Number": the number both users compare out of band, made from the
 * two peer ids, in four rows of three groups. Closing returns to the peer's
 * info card.
 */
export function SafetyNumberDialog({
  localPeerId,
  peerId,
  peerName,
  onClose,
}: {
  localPeerId: string;
  peerId: string;
  peerName: string;
  onClose(): void;
}) {
  const rows = useMemo(() => safetyNumberRows(safetyNumber(localPeerId, peerId)), [localPeerId, peerId]);
  return (
    <Modal title="Safety Number" closeLabel="Close safety number" onClose={onClose} className="safety-dialog">
      <p className="dialog-text">
        {'Compare this number with '}
        <strong>{peerName}</strong>
        {' using a separate channel (in person, phone, etc). If the numbers match, the connection is secure.'}
      </p>
      <div className="safety-parties">
        <figure>
          <Avatar peerId={localPeerId} size={40} />
          <figcaption>you</figcaption>
        </figure>
        <span className="safety-link" aria-hidden="true">
          ⟷
        </span>
        <figure>
          <Avatar peerId={peerId} size={40} />
          <figcaption>{peerName}</figcaption>
        </figure>
      </div>
      <div className="safety-number" data-testid="safety-number" data-autofocus tabIndex={-1}>
        {rows.map((row) => (
          <div key={row} className="safety-row">
            {row}
          </div>
        ))}
      </div>
      <p className="dialog-text muted">Both peers see the same number for the same conversation.</p>
    </Modal>
  );
}
