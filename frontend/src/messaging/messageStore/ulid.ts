const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export function browserRandom(): ((count: number) => Uint8Array) | null {
  const source = globalThis.crypto;
  if (!source || typeof source.getRandomValues !== 'function') return null;
  return (count) => source.getRandomValues(new Uint8Array(count));
}

/** A new ULID: 10 characters of wall-clock ms, 16 random characters (one random byte each). */
export function newUlid(now: number, randomBytes: ((count: number) => Uint8Array) | null = browserRandom()): string {
  if (!randomBytes) throw new Error('Failed to find a reliable PRNG');
  let time = '';
  let rest = Math.max(0, Math.floor(now));
  for (let i = 0; i < 10; i += 1) {
    time = CROCKFORD[rest % 32] + time;
    rest = Math.floor(rest / 32);
  }
  const bytes = randomBytes(16);
  let random = '';
  for (let i = 0; i < 16; i += 1) random += CROCKFORD[Math.floor((bytes[i] ?? 0) / 8)];
  return time + random;
}

/** The ms time written in a ULID's first 10 characters, or NaN when they are not Crockford base-32. */
export function ulidTime(id: string): number {
  if (id.length < 10) return NaN;
  let time = 0;
  for (let i = 0; i < 10; i += 1) {
    const digit = CROCKFORD.indexOf(id[i]!.toUpperCase());
    if (digit < 0) return NaN;
    time = time * 32 + digit;
  }
  return time;
}
