import { useMemo } from 'react';
import { AVATAR_BACKGROUND, avatarPattern } from './avatarPattern';
import type { PresenceWord } from '../chat/chatApi';

/** The dot drawn on an avatar: presence, or a plain link state. */
export type AvatarDot = PresenceWord | 'linked' | 'unlinked' | 'none';

export function Avatar({ peerId, size = 28, dot = 'none' }: { peerId: string; size?: number; dot?: AvatarDot }) {
  const pattern = useMemo(() => avatarPattern(peerId), [peerId]);
  const cell = size / 5;
  return (
    <span className="avatar" style={{ width: size, height: size }}>
      <svg role="img" aria-label={`Avatar for ${peerId.slice(-6)}`} width={size} height={size} viewBox={`0 0 ${size} ${size}`}>
        <rect width={size} height={size} rx={size / 5} fill={AVATAR_BACKGROUND} />
        {pattern.cells.flatMap((row, y) =>
          row.map((on, x) =>
            on ? <rect key={`${y}.${x}`} x={x * cell} y={y * cell} width={cell} height={cell} fill={pattern.color} /> : null,
          ),
        )}
      </svg>
      {dot !== 'none' && <span className={`avatar-dot dot-${dot}`} data-dot={dot} aria-hidden="true" />}
    </span>
  );
}
