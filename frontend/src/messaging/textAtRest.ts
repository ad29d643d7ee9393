import type { NativeInvoke } from '../services/nativeCommands';

const HEX_OF_BYTE = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));

/** Hex of the text's UTF-8 bytes, as `encrypt_at_rest` takes it. */
export function utf8ToHex(text: string): string {
  const bytes = new TextEncoder().encode(text);
  const parts = new Array<string>(bytes.length);
  for (let i = 0; i < bytes.length; i += 1) parts[i] = HEX_OF_BYTE[bytes[i]!]!;
  return parts.join('');
}

/** The text whose UTF-8 bytes `hex` holds; throws on anything but whole bytes of hex or invalid UTF-8. */
export function hexToUtf8(hex: string): string {
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) throw new Error('not hex of whole bytes');
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = Number.parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

/** Seals a text with the identity's at-rest key. */
export async function sealTextAtRest(call: NativeInvoke, text: string): Promise<string> {
  return call('encrypt_at_rest', { plaintextHex: utf8ToHex(text) });
}

/** Opens a text sealed by `sealTextAtRest`. */
export async function openTextAtRest(call: NativeInvoke, sealed: string): Promise<string> {
  return hexToUtf8(await call('decrypt_at_rest', { ciphertextHex: sealed }));
}
