const GROUPS = 12;
const DIGITS_PER_GROUP = 5;
const BYTES_PER_GROUP = 5;
const MAX_BYTES = 60;

/**
 * The number two users compare out of band to check that they talk to each
 * other: made from both peer ids only (sorted first, so both sides get the
 * same), twelve groups of five digits joined by spaces.
 */
export function safetyNumber(localPeerId: string, remotePeerId: string): string {
  const [first, second] = [localPeerId.toLowerCase(), remotePeerId.toLowerCase()].sort();
  const hex = `${first}${second}`;
  const bytes: number[] = [];
  for (let i = 0; i + 1 < hex.length && bytes.length < MAX_BYTES; i += 2) {
    const byte = parseInt(hex.slice(i, i + 2), 16);
    bytes.push(Number.isNaN(byte) ? 0 : byte);
  }
  if (bytes.length === 0) return '';
  const groups: string[] = [];
  for (let g = 0; g < GROUPS; g += 1) {
    let value = 0;
    for (let i = 0; i < BYTES_PER_GROUP; i += 1) {
      value = (value * 256 + bytes[(BYTES_PER_GROUP * g + i) % bytes.length]!) % 100_000;
    }
    groups.push(String(value).padStart(DIGITS_PER_GROUP, '0'));
  }
  return groups.join(' ');
}

/** The number as the card shows it: four rows of three groups. */
export function safetyNumberRows(number: string): string[] {
  const groups = number.split(' ').filter((g) => g.length > 0);
  const rows: string[] = [];
  for (let i = 0; i < groups.length; i += 3) rows.push(groups.slice(i, i + 3).join(' '));
  return rows;
}
