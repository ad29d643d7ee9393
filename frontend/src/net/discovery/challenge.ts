import type { CategoryLogger } from '../deps';

/** Signs the decoded bytes of a hex text with the identity key (native `sign_key_exchange`). */
export type SignChallenge = (nonceHex: string) => Promise<string>;

/**
 * Byte length of the messages the identity key signs for peers: X25519 keys
 * in key exchanges and new identity keys in rotation notices.
 */
const PEER_SIGNED_MESSAGE_BYTES = 32;

/**
 * First line of the text a device signs to prove to our other devices that
 * it holds our identity key (the device proof on a link keyed by our own id).
 */
export const DEVICE_PROOF_LABEL = 'quorvane-device-proof-v1';

/** Hex of the label's UTF-8 bytes (it is ASCII). */
const DEVICE_PROOF_LABEL_HEX = Array.from(DEVICE_PROOF_LABEL, (c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join('');

/**
 * Why a server's nonce must not be signed, or null when it may be.
 *
 * The login challenge is signed with the same key and command as the key
 * exchange. A server that sent a 32-byte "nonce" could thereby obtain our
 * signature over an X25519 key of its choosing (or over a new identity key)
 * and impersonate us to our contacts, so nonces of that length are refused.
 */
export function refusalForNonce(nonce: string): string | null {
  if (nonce.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(nonce)) return 'nonce is not hex';
  if (nonce.length / 2 === PEER_SIGNED_MESSAGE_BYTES) {
    return 'a 32-byte nonce could pass for a signed key; refusing to sign it';
  }
  // A server must not obtain a device proof through the login.
  if (nonce.toLowerCase().startsWith(DEVICE_PROOF_LABEL_HEX)) return 'the nonce reads as a device proof; refusing to sign it';
  return null;
}

/**
 * Signs a challenge nonce and hands the signature to `respond`; on any
 * failure logs "failed to sign challenge:" under `auth` and answers nothing.
 */
export async function answerChallenge(
  nonce: string,
  sign: SignChallenge,
  respond: (signatureHex: string) => void,
  authLog: CategoryLogger,
): Promise<void> {
  const refusal = refusalForNonce(nonce);
  if (refusal !== null) {
    authLog.error('failed to sign challenge:', refusal);
    return;
  }
  let signature: string;
  try {
    signature = await sign(nonce);
  } catch (error) {
    authLog.error('failed to sign challenge:', error);
    return;
  }
  respond(signature);
}
