import { describe, expect, it } from 'vitest';
import { avatarPattern } from './avatarPattern';

describe('avatar pattern', () => {
  it('takes its colour from the first four bytes', () => {
    // byte0 0x10=16, byte1 0x02=2 → hue (16 + 512) % 360 = 168; byte2 0x2d=45 → 50+15; byte3 0x13=19 → 55+4.
    expect(avatarPattern(`10022d13${'0'.repeat(56)}`).color).toBe('hsl(168, 65%, 59%)');
  });

  it('fills cells from the bits of byte 4 onward, least significant first, mirrored', () => {
    // byte4 0b00000101: bits 0 and 2 → row 0 columns 0 and 2; byte5 0b00000010: bit 9 → row 3 column 0.
    const { cells } = avatarPattern(`00000000${'05'}${'02'}${'0'.repeat(52)}`);
    expect(cells.map((row) => row.map((on) => (on ? '#' : '.')).join(''))).toEqual(['#.#.#', '.....', '.....', '#...#', '.....']);
  });

  it('is symmetric for any id', () => {
    const { cells } = avatarPattern('f3a91c07be55d2e4'.repeat(4));
    for (const row of cells) expect(row).toEqual([...row].reverse());
  });
});
