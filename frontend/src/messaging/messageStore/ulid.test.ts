import { describe, expect, it } from 'vitest';
import { BOB, harness, ME, NOW, fakeTimersForEachTest } from '../testing/storeHarness';
import { newUlid, ulidTime } from '../messageStore';

fakeTimersForEachTest();

describe('ULIDs', () => {
  it('writes the time in the first ten characters and one random byte per character after', () => {
    const id = newUlid(NOW, (n) => new Uint8Array(n).fill(255));
    expect(id).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(id.slice(10)).toBe('Z'.repeat(16));
    expect(ulidTime(id)).toBe(NOW);
    expect(newUlid(0, (n) => new Uint8Array(n))).toBe('0'.repeat(26));
  });

  it('refuses to make an id without a random source', () => {
    const { store } = harness({ randomBytes: null });
    expect(() => store.newMessage({ senderPeerId: ME, senderName: 'me', recipientPeerId: BOB, body: 'x' })).toThrow(
      'Failed to find a reliable PRNG',
    );
  });

  it('ulidTime is NaN for a text that is not base 32', () => {
    expect(ulidTime('not-a-ulid-at-all-00000000')).toBeNaN();
  });
});
