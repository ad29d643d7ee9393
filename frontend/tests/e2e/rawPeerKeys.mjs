// Key material for raw peers, made in Node: an X25519 key pair, the signed
// `key-exchange` a client sends first on every link, and the pair key with
// which two peers seal direct messages (HKDF-SHA-256 over the X25519 shared
// secret, info "quorvane-e2e:" + the two peer ids in order; ChaCha20-Poly1305
// with a random 12-byte nonce before the ciphertext and its tag). With these a
// raw peer writes what a client would, or what a hostile one might.
import { createCipheriv, createPublicKey, diffieHellman, generateKeyPairSync, hkdfSync, randomBytes, sign } from 'node:crypto';

const fromB64url = (text) => Buffer.from(text, 'base64url');

export function x25519Pair() {
  const { publicKey, privateKey } = generateKeyPairSync('x25519');
  return { publicHex: fromB64url(publicKey.export({ format: 'jwk' }).x).toString('hex'), privateKey };
}

/** The `key-exchange` text binding `x25519.publicHex` to the raw peer's Ed25519 identity. */
export function keyExchange(identity, x25519) {
  const signature = sign(null, Buffer.from(x25519.publicHex, 'hex'), identity.privateKey).toString('hex');
  return JSON.stringify({ type: 'key-exchange', v: 1, x25519PublicKey: x25519.publicHex, signature, appVersion: 'raw' });
}

/** The key both peers derive for their direct messages. */
export function pairKey(x25519, ownPeerId, remotePeerId, remoteX25519Hex) {
  const publicKey = createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(remoteX25519Hex, 'hex').toString('base64url') }, format: 'jwk' });
  const secret = diffieHellman({ privateKey: x25519.privateKey, publicKey });
  const [p, q] = [ownPeerId, remotePeerId].sort();
  return Buffer.from(hkdfSync('sha256', secret, Buffer.alloc(0), Buffer.from(`quorvane-e2e:${p}:${q}`, 'utf8'), 32));
}

/** A sealed body as it travels: hex of nonce, ciphertext and tag. */
export function seal(key, text) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const body = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('hex');
}
