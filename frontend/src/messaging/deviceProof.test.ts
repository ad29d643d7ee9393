// @vitest-environment node
import { createPublicKey, generateKeyPairSync, sign, verify, type KeyObject } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { CategoryLogger } from '../services/logger';
import { DEVICE_PROOF_LABEL, DEVICE_PROOF_LABEL_HEX, DeviceProofs, deviceProofMessageHex } from './deviceProof';
import type { NativeInvoke } from '../services/nativeCommands';

function identity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const peerId = Buffer.from(publicKey.export({ format: 'jwk' }).x!, 'base64url').toString('hex');
  return { peerId, privateKey };
}

function publicKeyOf(peerId: string): KeyObject {
  return createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(peerId, 'hex').toString('base64url') }, format: 'jwk' });
}

/** The two signing commands with real Ed25519, as the native core runs them for `self`. */
function native(self: { privateKey: KeyObject }): NativeInvoke {
  return (async (name: string, args: Record<string, unknown> = {}) => {
    if (name === 'sign_key_exchange') {
      return sign(null, Buffer.from(String(args.x25519PublicHex), 'hex'), self.privateKey).toString('hex');
    }
    if (name === 'verify_key_exchange') {
      return verify(
        null,
        Buffer.from(String(args.x25519PublicHex), 'hex'),
        publicKeyOf(String(args.senderEd25519PubHex)),
        Buffer.from(String(args.signatureHex), 'hex'),
      );
    }
    throw `unexpected command ${name}`;
  }) as NativeInvoke;
}

function recordingLog(): CategoryLogger & { lines: string[] } {
  const lines: string[] = [];
  const write = (...values: unknown[]) => lines.push(values.map(String).join(' '));
  return { lines, debug: write, info: write, warn: write, error: write };
}

const FP_A = '3A:0F:' + 'AB:'.repeat(29) + 'C1';
const FP_B = '7D:19:' + 'CD:'.repeat(29) + 'E2';
const FP_C = '01:02:' + 'EF:'.repeat(29) + '03';

/** What device `signer` sends on a link whose descriptions carry `fingerprints` on its side. */
async function proofFrom(signer: { privateKey: KeyObject }, peerId: string, local: string, remote: string) {
  const sent: Record<string, unknown>[] = [];
  const ok = await new DeviceProofs({ call: native(signer), log: recordingLog() }).send(peerId, { local, remote }, (e) => {
    sent.push(e);
    return true;
  });
  expect(ok).toBe(true);
  return sent[0]!;
}

describe('device proofs', () => {
  const me = identity();
  const impostor = identity();
  const stranger = identity();

  it('sign a text the native signing guard accepts: longer than a key, label first', () => {
    const hex = deviceProofMessageHex(FP_A, FP_B);
    expect(hex.startsWith(DEVICE_PROOF_LABEL_HEX)).toBe(true);
    expect(Buffer.from(hex, 'hex').toString('utf8')).toBe(`${DEVICE_PROOF_LABEL}\n${FP_A}\n${FP_B}`);
    expect(hex.length / 2).toBeGreaterThan(32);
  });

  const cases: { name: string; signer: { privateKey: KeyObject }; linkPeer: string; senderSide: [string, string]; receiverSide: [string, string]; proven: boolean; reason?: string }[] = [
    { name: 'a second device of ours proves itself', signer: me, linkPeer: me.peerId, senderSide: [FP_A, FP_B], receiverSide: [FP_B, FP_A], proven: true },
    { name: 'a device without our key does not', signer: impostor, linkPeer: me.peerId, senderSide: [FP_A, FP_B], receiverSide: [FP_B, FP_A], proven: false, reason: 'invalid signature' },
    { name: 'a proof made for another link does not (replayed through a relay)', signer: me, linkPeer: me.peerId, senderSide: [FP_A, FP_C], receiverSide: [FP_B, FP_A], proven: false, reason: 'invalid signature' },
    { name: 'our fingerprints swapped do not', signer: me, linkPeer: me.peerId, senderSide: [FP_B, FP_A], receiverSide: [FP_B, FP_A], proven: false, reason: 'invalid signature' },
    { name: 'a link to another peer id is never a device of ours', signer: stranger, linkPeer: stranger.peerId, senderSide: [FP_A, FP_B], receiverSide: [FP_B, FP_A], proven: false, reason: 'the link is not to our own peer id' },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const envelope = await proofFrom(c.signer, me.peerId, ...c.senderSide);
      const log = recordingLog();
      const proofs = new DeviceProofs({ call: native(me), log });
      const link = {};
      const [local, remote] = c.receiverSide;
      const result = await proofs.receive(c.linkPeer, me.peerId, link, { local, remote }, envelope);
      expect(result).toBe(c.proven);
      expect(proofs.isProven(link)).toBe(c.proven);
      expect(proofs.isProven({})).toBe(false);
      if (c.reason) expect(log.lines).toEqual([`device proof failed for ${c.linkPeer.slice(0, 8)}... — ${c.reason}`]);
    });
  }

  it('refuse a malformed signature and a link without fingerprints without asking the core', async () => {
    const log = recordingLog();
    const proofs = new DeviceProofs({ call: (async () => { throw 'called'; }) as NativeInvoke, log });
    expect(await proofs.receive(me.peerId, me.peerId, {}, { local: FP_B, remote: FP_A }, { signature: 42 })).toBe(false);
    expect(await proofs.receive(me.peerId, me.peerId, {}, { local: null, remote: FP_A }, { signature: 'a'.repeat(128) })).toBe(false);
    expect(log.lines.map((l) => l.split(' — ')[1])).toEqual(['malformed signature', 'the link has no DTLS fingerprints']);
  });
});
