/**
 * The weak file fingerprint peers compare on resume: the size, a colon, and a
 * 32-bit multiply-by-33 hash over the characters of the first slice's Base64
 * text, in lower-case hexadecimal.
 */
export function fileFingerprint(size: number, firstSliceBase64: string | null): string {
  if (firstSliceBase64 === null) return `${size}:0`;
  let h = 5381;
  for (let i = 0; i < firstSliceBase64.length; i += 1) {
    h = (Math.imul(h, 33) + firstSliceBase64.charCodeAt(i)) | 0;
  }
  return `${size}:${(h >>> 0).toString(16)}`;
}
