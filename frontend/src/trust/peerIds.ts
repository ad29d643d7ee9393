const PEER_ID = /^[0-9a-f]{64}$/;

/**
 * A peer id in its one form: 64 hexadecimal digits, lower case. Takes text
 * from the user or the wire (either case, surrounding blanks trimmed);
 * anything else gives null.
 */
export function normalizePeerId(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const id = value.trim().toLowerCase();
  return PEER_ID.test(id) ? id : null;
}

export function isPeerId(value: unknown): value is string {
  return typeof value === 'string' && PEER_ID.test(value);
}
