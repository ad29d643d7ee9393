import { useState, type FormEvent } from 'react';
import { Modal } from './Modal';

export const INVALID_PEER_ID = 'Invalid peer ID format (must be 64 hex characters)';
const PEER_ID_HINT = 'The hexadecimal peer ID (public key)';

/** Whether the typed text (trimmed) is a peer id: exactly 64 hexadecimal digits of either case. */
export function isValidPeerIdInput(text: string): boolean {
  return /^[0-9a-fA-F]{64}$/.test(text.trim());
}

/**
 * "Add Contact": a peer id typed or pasted; "Send Request" is enabled only
 * for a valid one and sends the trimmed text (the contact module lower-cases
 * it). Cancel, Escape or a click outside closes without sending.
 */
export function AddContactDialog({ onSend, onClose }: { onSend(peerId: string): void; onClose(): void }) {
  const [text, setText] = useState('');
  const valid = isValidPeerIdInput(text);
  const invalid = !valid && text.trim() !== '';

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!valid) return;
    onSend(text.trim());
    onClose();
  };

  return (
    <Modal title="Add Contact" closeLabel="Close add contact" onClose={onClose} className="add-contact-dialog">
      <form onSubmit={submit}>
        <p className="dialog-text">Enter the peer ID to send a contact request</p>
        <label className="field-label" htmlFor="add-contact-peer-id">
          Peer ID
        </label>
        <input
          id="add-contact-peer-id"
          className={invalid ? 'field invalid' : 'field'}
          placeholder="e.g., a1b2c3d4e5f6..."
          value={text}
          spellCheck={false}
          autoComplete="off"
          aria-invalid={invalid}
          aria-describedby="add-contact-hint"
          onChange={(e) => setText(e.target.value)}
        />
        <p id="add-contact-hint" className={invalid ? 'field-hint error' : 'field-hint'} role={invalid ? 'alert' : undefined}>
          {invalid ? INVALID_PEER_ID : PEER_ID_HINT}
        </p>
        <div className="button-row dialog-actions">
          <button type="button" className="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={!valid}>
            Send Request
          </button>
        </div>
      </form>
    </Modal>
  );
}
