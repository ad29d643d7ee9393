/** The UTF-8 size check of a received text, done before it is parsed. */

import { MAX_ENVELOPE_BYTES } from '../envelope';

let utf8Scratch: Uint8Array | null = null;
const utf8Encoder = new TextEncoder();

/**
 * More than `max` (at most 512 KiB) bytes in UTF-8? Encodes into a reused
 * buffer of `max` bytes: the text fits whole exactly when it has no more.
 * A lone surrogate counts as the 3 bytes of U+FFFD, as it would be sent.
 */
export function utf8LengthExceeds(text: string, max: number): boolean {
  if (text.length > max) return true;
  if (text.length * 3 <= max) return false; // at most 3 bytes per UTF-16 unit
  if (max > MAX_ENVELOPE_BYTES) throw new RangeError('utf8LengthExceeds: limit above the envelope size');
  utf8Scratch ??= new Uint8Array(MAX_ENVELOPE_BYTES);
  return utf8Encoder.encodeInto(text, utf8Scratch.subarray(0, max)).read < text.length;
}
