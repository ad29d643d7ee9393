import { useMemo } from 'react';
import { AVATAR_BACKGROUND, avatarPattern } from './avatarPattern';
import type { PresenceWord } from '../chat/chatApi';

/** The dot drawn on an avatar: presence, or a plain link state. */
export type AvatarDot = PresenceWord | 'linked' | 'unlinked' | 'none';

export function Avatar({ peerId, size = 28, dot = 'none' }: { peerId: string; size?: number; dot?: AvatarDot }) {
  const pattern = useMemo(() => avatarPattern(peerId), [peerId]);
  const cell = size / 5;
  // The filled cells as one path: one element per avatar however many cells are set.
  const cells = useMemo(() => {
    let d = '';
    pattern.cells.forEach((row, y) =>
      row.forEach((on, x) => {
        if (on) d += `M${x * cell} ${y * cell}h${cell}v${cell}h${-cell}z`;
      }),
    );
    return d;
  }, [pattern, cell]);
  return (
    <span className="avatar" style={{ width: size, height: size }}>
      <svg role="img" aria-label={`Avatar for ${peerId.slice(-6)}`} width={size} height={size} viewBox={`0 0 ${size} ${size}`}>
        <rect width={size} height={size} rx={size / 5} fill={AVATAR_BACKGROUND} />
        {cells && <path d={cells} fill={pattern.color} shapeRendering="crispEdges" />}
      </svg>
      {dot !== 'none' && <span className={`avatar-dot dot-${dot}`} data-dot={dot} aria-hidden="true" />}
    </span>
  );
}
