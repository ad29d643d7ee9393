// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DEVICE_PROOF_LABEL, refusalForNonce } from './challenge';

const hexOf = (text: string) => Buffer.from(text, 'utf8').toString('hex');

describe('challenge nonces', () => {
  it.each([
    ['48 random bytes', 'a1'.repeat(48), null],
    ['a 32-byte nonce', 'a1'.repeat(32), 'a 32-byte nonce could pass for a signed key; refusing to sign it'],
    ['text that is not hex', 'zz'.repeat(48), 'nonce is not hex'],
    ['a device proof', hexOf(`${DEVICE_PROOF_LABEL}\nAA:BB\nCC:DD`), 'the nonce reads as a device proof; refusing to sign it'],
    ['a device proof in upper case', hexOf(`${DEVICE_PROOF_LABEL}\nAA:BB\nCC:DD`).toUpperCase(), 'the nonce reads as a device proof; refusing to sign it'],
    ['the label alone', hexOf(DEVICE_PROOF_LABEL), 'the nonce reads as a device proof; refusing to sign it'],
  ])('%s', (_, nonce, refusal) => {
    expect(refusalForNonce(nonce)).toBe(refusal);
  });
});
