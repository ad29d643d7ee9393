import { describe, expect, it } from 'vitest';
import { utf8LengthExceeds } from './utf8Length';

describe('utf8LengthExceeds', () => {
  it('counts UTF-8 bytes as the encoder does', () => {
    const encoder = new TextEncoder();
    const samples = ['a'.repeat(100), 'é'.repeat(100), '€'.repeat(100), '😀'.repeat(100), 'a\ud800b'.repeat(50), '\udc00'.repeat(70)];
    for (const text of samples) {
      const bytes = encoder.encode(text).length;
      expect(utf8LengthExceeds(text, bytes)).toBe(false);
      expect(utf8LengthExceeds(text, bytes - 1)).toBe(true);
    }
  });
});
