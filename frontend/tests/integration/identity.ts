/** An Ed25519 identity as the client session holds it, made with Node's crypto. */
import { generateKeyPairSync, sign } from 'node:crypto';

export interface TestIdentity {
  /** Lower-case hex of the raw 32-byte public key. */
  peerId: string;
  /** Signs the bytes of a hex text, as the native `sign_key_exchange` does. */
  signChallenge(nonceHex: string): Promise<string>;
}

export function newIdentity(): TestIdentity {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return {
    peerId: raw.toString('hex'),
    signChallenge: async (nonceHex) => sign(null, Buffer.from(nonceHex, 'hex'), privateKey).toString('hex'),
  };
}

/** Claims `victim`'s peer id while signing with a different key. */
export function forgedIdentity(victimPeerId: string): TestIdentity {
  const impostor = newIdentity();
  return { peerId: victimPeerId, signChallenge: impostor.signChallenge };
}
