import { useChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';
import { useContacts } from './useTrust';
import './trust.css';

/**
 * The mark of a peer row in the server tree: "requested" while our request
 * waits, a "Send contact request" button when there is no record at all,
 * nothing otherwise (and nothing for ourselves).
 */
export function PeerContactMark({ peerId }: { peerId: string }) {
  const api = useChatApi();
  const contacts = useContacts(api);
  const localId = useStore(api.session, (s) => s.identity?.public_key ?? '');
  if (!api.trust || peerId === localId) return null;
  const held = contacts.byPeer.get(peerId);
  if (held?.status === 'pending' && held.direction === 'outgoing') {
    return (
      <span className="contact-mark" data-testid="contact-mark">
        requested
      </span>
    );
  }
  if (held) return null;
  const trust = api.trust;
  return (
    <button
      type="button"
      className="text-button contact-send"
      onClick={() => void trust.sendContactRequest(peerId)}
    >
      Send contact request
    </button>
  );
}
