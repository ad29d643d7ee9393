import { errorText } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { DEVICE_PROOF_LABEL } from '../net/discovery/challenge';

// Discovery challenges that begin with the label's bytes are never signed, so
// a server cannot collect a proof through the login.
export { DEVICE_PROOF_LABEL };

/** The DTLS fingerprints of one link: ours (local description) and the other side's (remote description). */
export interface LinkFingerprints {
  local: string | null;
  remote: string | null;
}

/** The received envelope's field this module reads. */
export interface DeviceProofEnvelope {
  signature?: unknown;
}

function utf8Hex(text: string): string {
  let hex = '';
  for (const byte of new TextEncoder().encode(text)) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

/** The signed text, as hex of its UTF-8 bytes: label, sender's fingerprint, receiver's fingerprint, one per line. */
export function deviceProofMessageHex(senderFingerprint: string, receiverFingerprint: string): string {
  return utf8Hex(`${DEVICE_PROOF_LABEL}\n${senderFingerprint}\n${receiverFingerprint}`);
}

/** Hex of the label's bytes, for the discovery client's refusal of challenges that start with it. */
export const DEVICE_PROOF_LABEL_HEX = utf8Hex(DEVICE_PROOF_LABEL);

export interface DeviceProofOptions {
  call: NativeInvoke;
  log?: CategoryLogger;
}

/**
 * The proof that the device at the other end of a link keyed by our own peer
 * id holds our identity key. The discovery server's word that a device
 * registered under our id is not enough: until its proof verifies, such a
 * link carries only the key exchange and the proof.
 *
 * The proof signs both DTLS fingerprints of the link, so it is bound to this
 * very connection and cannot be replayed on another one.
 */
export class DeviceProofs {
  private readonly proven = new WeakSet<object>();
  private readonly call: NativeInvoke;
  private readonly log: CategoryLogger;

  constructor(options: DeviceProofOptions) {
    this.call = options.call;
    this.log = options.log ?? log.webrtc;
  }

  isProven(link: object | undefined): boolean {
    return link !== undefined && this.proven.has(link);
  }

  /** Signs our proof for this link and hands the envelope to `send`. Resolves with whether it went out. */
  async send(
    peerId: string,
    fingerprints: LinkFingerprints,
    send: (envelope: Record<string, unknown>) => boolean,
    extra: Record<string, string> = {},
  ): Promise<boolean> {
    if (!fingerprints.local || !fingerprints.remote) {
      this.log.warn(`cannot prove this device to ${peerTag(peerId)} — the link has no DTLS fingerprints`);
      return false;
    }
    let signature: string;
    try {
      signature = await this.call('sign_key_exchange', {
        x25519PublicHex: deviceProofMessageHex(fingerprints.local, fingerprints.remote),
      });
    } catch (reason) {
      this.log.error('failed to sign device proof:', errorText(reason));
      return false;
    }
    return send({ type: 'device-proof', signature, ...extra });
  }

  /**
   * Checks a received proof against our own peer id and the link's
   * fingerprints (the sender's is the remote one). Marks the link proven and
   * resolves with true when it verifies.
   */
  async receive(
    peerId: string,
    localPeerId: string,
    link: object,
    fingerprints: LinkFingerprints,
    envelope: DeviceProofEnvelope,
  ): Promise<boolean> {
    const fail = (why: string) => {
      this.log.warn(`device proof failed for ${peerTag(peerId)} — ${why}`);
      return false;
    };
    if (peerId !== localPeerId) return fail('the link is not to our own peer id');
    if (this.proven.has(link)) return true;
    const signature = envelope.signature;
    if (typeof signature !== 'string' || !/^[0-9a-fA-F]{128}$/.test(signature)) return fail('malformed signature');
    if (!fingerprints.local || !fingerprints.remote) return fail('the link has no DTLS fingerprints');
    let valid: unknown;
    try {
      valid = await this.call('verify_key_exchange', {
        senderEd25519PubHex: localPeerId,
        x25519PublicHex: deviceProofMessageHex(fingerprints.remote, fingerprints.local),
        signatureHex: signature,
      });
    } catch (reason) {
      return fail(errorText(reason));
    }
    if (valid !== true) return fail('invalid signature');
    this.proven.add(link);
    this.log.info(`device proof verified for ${peerTag(peerId)}`);
    return true;
  }
}
