/** Colour and 5 × 5 cells of a peer's avatar, drawn from its id. */
export interface AvatarPattern {
  color: string;
  /** cells[row][column], mirrored around the middle column. */
  cells: boolean[][];
}

export const AVATAR_BACKGROUND = '#1a1a2e';

function byteAt(hex: string, index: number): number {
  const value = Number.parseInt(hex.slice(index * 2, index * 2 + 2), 16);
  return Number.isNaN(value) ? 0 : value;
}

export function avatarPattern(peerId: string): AvatarPattern {
  const hue = (byteAt(peerId, 0) + byteAt(peerId, 1) * 256) % 360;
  const saturation = 50 + (byteAt(peerId, 2) % 30);
  const lightness = 55 + (byteAt(peerId, 3) % 15);
  const bit = (r: number) => ((byteAt(peerId, 4 + Math.floor(r / 8)) >> (r % 8)) & 1) === 1;
  const cells: boolean[][] = [];
  for (let row = 0; row < 5; row += 1) {
    const left = [bit(row * 3), bit(row * 3 + 1), bit(row * 3 + 2)];
    cells.push([left[0]!, left[1]!, left[2]!, left[1]!, left[0]!]);
  }
  return { color: `hsl(${hue}, ${saturation}%, ${lightness}%)`, cells };
}
