/** Records and texts the envelope checks' tests share. */

export const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
export const ALICE = 'a'.repeat(64);
export const BOB = 'b'.repeat(64);

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
/** A ULID dated `time`, random part fixed. */
export function ulidAt(time: number): string {
  let head = '';
  for (let i = 0; i < 10; i++) {
    head = CROCKFORD[time % 32] + head;
    time = Math.floor(time / 32);
  }
  return head + '0123456789ABCDEFGH'.slice(0, 16);
}

export const ID = ulidAt(NOW);
export const SEALED = 'ab'.repeat(40);

export function message(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: ID,
    senderPeerId: ALICE,
    senderName: 'alice',
    recipientPeerId: BOB,
    body: 'hello',
    timestamp: NOW,
    ...overrides,
  };
}

/** Parses like the dispatcher does, so `1e400` and `__proto__` keys behave as on the wire. */
export function parse(text: string): Record<string, unknown> {
  return JSON.parse(text) as Record<string, unknown>;
}
