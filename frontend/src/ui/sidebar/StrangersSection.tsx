import { memo, useCallback } from 'react';
import type { PeerInfo } from '../../messaging/network';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { shallowEqual, useStore } from '../hooks/useStore';
import { shortId } from '../main/DiscoveryPanel';
import { BotMark } from './rowMarks';

export interface StrangersSectionProps {
  strangers: readonly PeerInfo[];
  selectedPeerId: string | null;
  onSelectPeer(peerId: string): void;
}

/** "others online": present peers the user has no conversation or contact with, one row each that opens a conversation. */
export function StrangersSection({ strangers, selectedPeerId, onSelectPeer }: StrangersSectionProps) {
  if (strangers.length === 0) return null;
  return (
    <section className="sidebar-section" aria-label="others online">
      <h3 className="section-title">others online</h3>
      <ul className="row-list">
        {strangers.map((p) => (
          <StrangerRow key={p.peerId} peerId={p.peerId} name={p.displayName} selected={selectedPeerId === p.peerId} onSelect={onSelectPeer} />
        ))}
      </ul>
    </section>
  );
}

const StrangerRow = memo(function StrangerRow({
  peerId,
  name,
  selected,
  onSelect,
}: {
  peerId: string;
  name: string;
  selected: boolean;
  onSelect(peerId: string): void;
}) {
  const api = useChatApi();
  const status = useStore(api.session, () => ({ presence: api.getPeerPresence(peerId), bot: api.isBot(peerId) }), shallowEqual);
  const choose = useCallback(() => onSelect(peerId), [onSelect, peerId]);
  return (
    <li data-testid="stranger" data-peer-id={peerId} data-presence={status.presence}>
      <button type="button" className="row conversation-row" aria-current={selected ? 'true' : undefined} onClick={choose}>
        <Avatar peerId={peerId} size={28} dot={status.presence} />
        <span className="row-body">
          <span className="row-top">
            <span className="row-title peer-name">{name}</span>
            {status.bot && <BotMark />}
          </span>
          <span className="row-bottom">
            <span className="row-preview">{shortId(peerId)}</span>
          </span>
        </span>
      </button>
    </li>
  );
});
