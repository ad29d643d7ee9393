import { AVATAR_BACKGROUND, avatarPattern } from './avatarPattern';
import type { PresenceWord } from '../chat/chatApi';
import { shortPeerId } from '../../services/shortPeerId';

/** The dot drawn on an avatar: presence, or a plain link state. */
export type AvatarDot = PresenceWord | 'linked' | 'unlinked' | 'none';

/** Drawn once per peer and size: lists draw the same few avatars on every row. */
const IMAGES_KEPT = 512;
const images = new Map<string, string>();

/** The avatar as an SVG image: the background square and the filled cells as one path. */
function avatarImage(peerId: string, size: number): string {
  const key = `${size}:${peerId}`;
  const known = images.get(key);
  if (known !== undefined) return known;
  const pattern = avatarPattern(peerId);
  const cell = size / 5;
  let d = '';
  pattern.cells.forEach((row, y) =>
    row.forEach((on, x) => {
      if (on) d += `M${x * cell} ${y * cell}h${cell}v${cell}h${-cell}z`;
    }),
  );
  const cells = d === '' ? '' : `<path d='${d}' fill='${pattern.color}' shape-rendering='crispEdges'/>`;
  const svg =
    `<svg xmlns='http://www.w3.org/2000/svg' width='${size}' height='${size}' viewBox='0 0 ${size} ${size}'>` +
    `<rect width='${size}' height='${size}' rx='${size / 5}' fill='${AVATAR_BACKGROUND}'/>${cells}</svg>`;
  const url = `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
  if (images.size >= IMAGES_KEPT) images.clear();
  images.set(key, url);
  return url;
}

/** A peer's avatar: one element with its pattern as the background (rows draw many). */
export function Avatar({ peerId, size = 28, dot = 'none' }: { peerId: string; size?: number; dot?: AvatarDot }) {
  return (
    <span
      className="avatar"
      role="img"
      aria-label={`Avatar for ${shortPeerId(peerId)}`}
      style={{ width: size, height: size, backgroundImage: avatarImage(peerId, size) }}
    >
      {dot !== 'none' && <span className={`avatar-dot dot-${dot}`} data-dot={dot} aria-hidden="true" />}
    </span>
  );
}
