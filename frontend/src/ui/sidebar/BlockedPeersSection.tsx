import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { shortId } from '../main/DiscoveryPanel';
import { useBlocked } from './useConversationLists';

/**
 * The settings' "Blocked Peers": each peer the user blocked, with
 * "Unblock". Unblocked, the peer's offers and envelopes are heard again and
 * it is listed where it belongs.
 */
export function BlockedPeersSection() {
  const api = useChatApi();
  const blocked = useBlocked(api);
  const requests = api.requests;
  if (!requests) return null;
  const ids = [...blocked].sort();
  return (
    <section className="settings-section" aria-label="Blocked Peers">
      <h3>Blocked Peers</h3>
      {ids.length === 0 ? (
        <p className="muted">No blocked peers.</p>
      ) : (
        <ul className="row-list blocked-list">
          {ids.map((peerId) => (
            <li key={peerId} className="blocked-peer" data-testid="blocked-peer" data-peer-id={peerId}>
              <Avatar peerId={peerId} size={22} />
              <span className="row-title">{api.messages.displayNameOf(peerId) ?? 'Unknown'}</span>
              <span className="peer-id">({shortId(peerId)})</span>
              <button type="button" className="text-button" onClick={() => requests.unblock(peerId)}>
                Unblock
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
