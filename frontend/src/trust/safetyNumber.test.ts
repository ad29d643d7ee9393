// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { safetyNumber, safetyNumberRows } from './safetyNumber';
import { normalizePeerId } from './peerIds';

const A = 'a'.repeat(64);
const B = '0f'.repeat(32);

describe('safety number', () => {
  it.each([
    ['either order', A, B],
    ['either case', A.toUpperCase(), B],
  ])('is the same for both sides (%s)', (_label, local, remote) => {
    expect(safetyNumber(local, remote)).toBe(safetyNumber(remote, local));
    expect(safetyNumber(local, remote)).toBe(safetyNumber(A, B));
  });

  it('takes 60 bytes of the sorted ids into twelve groups of five digits', () => {
    // sorted: 0f…0f then aa…aa; bytes 0..31 are 0x0f, 32..59 are 0xaa
    expect(safetyNumber(A, B)).toBe('54575 54575 54575 54575 54575 54575 52490 51850 51850 51850 51850 51850');
    expect(safetyNumber(A, B)).toMatch(/^(\d{5} ){11}\d{5}$/);
  });

  it('changes with either id and is shown in four rows of three', () => {
    const other = 'b'.repeat(64);
    expect(safetyNumber(A, other)).not.toBe(safetyNumber(A, B));
    const rows = safetyNumberRows(safetyNumber(A, B));
    expect(rows).toHaveLength(4);
    expect(rows.every((r) => r.split(' ').length === 3)).toBe(true);
  });
});

describe('peer id form', () => {
  it.each([
    [`  ${A.toUpperCase()} `, A],
    [A.slice(1), null],
    [`${A}0`, null],
    [`${'g'}${A.slice(1)}`, null],
    [42, null],
  ])('%j → %j', (input, expected) => {
    expect(normalizePeerId(input)).toBe(expected);
  });
});
