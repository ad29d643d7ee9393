/** The checks of the key exchange, key rotation, contact and device-proof envelopes. */

import { IGNORED, type CheckTable } from './checkResult';
import { MAX_APP_VERSION_CHARS, MAX_DISPLAY_NAME_CHARS } from './limits';
import type { EnvelopeOf } from './types';
import { isBoolean, isHex64, isNonEmptyString, isString, own } from './validators';

const LOWER_HEX128 = /^[0-9a-f]{128}$/;
const SITE_ID = /^[0-9a-fA-F]{32}$/;

export const TRUST_CHECKS: Pick<CheckTable, 'key-exchange' | 'key-rotated' | 'contact-request' | 'contact-response' | 'device-proof'> = {
  'key-exchange': (raw) => {
    const x25519PublicKey = own(raw, 'x25519PublicKey');
    const signature = own(raw, 'signature');
    if (!isHex64(x25519PublicKey) || !isNonEmptyString(signature)) return null;
    const appVersion = own(raw, 'appVersion');
    const envelope: EnvelopeOf<'key-exchange'> = {
      type: 'key-exchange',
      x25519PublicKey: x25519PublicKey.toLowerCase(),
      signature,
    };
    // A version text is shown to the user: anything but a short text is left out.
    if (typeof appVersion === 'string' && appVersion.length <= MAX_APP_VERSION_CHARS) envelope.appVersion = appVersion;
    if (own(raw, 'largeFiles') === true) envelope.largeFiles = true;
    return envelope;
  },
  'key-rotated': (raw) => {
    const oldPublicKey = own(raw, 'oldPublicKey');
    const newPublicKey = own(raw, 'newPublicKey');
    const signature = own(raw, 'signature');
    if (!isHex64(oldPublicKey) || !isHex64(newPublicKey) || !isNonEmptyString(signature)) return null;
    return {
      type: 'key-rotated',
      oldPublicKey: oldPublicKey.toLowerCase(),
      newPublicKey: newPublicKey.toLowerCase(),
      signature,
    };
  },
  'contact-request': (raw) => {
    const displayName = own(raw, 'displayName');
    if (!isNonEmptyString(displayName) || displayName.length > MAX_DISPLAY_NAME_CHARS) return null;
    return { type: 'contact-request', displayName };
  },
  'contact-response': (raw) => {
    const displayName = own(raw, 'displayName');
    const accepted = own(raw, 'accepted');
    if (!isString(displayName) || displayName.length > MAX_DISPLAY_NAME_CHARS) return null;
    if (!isBoolean(accepted)) return IGNORED; // answers nothing
    return { type: 'contact-response', accepted, displayName };
  },
  'device-proof': (raw) => {
    const signature = own(raw, 'signature');
    if (typeof signature !== 'string' || !LOWER_HEX128.test(signature)) return null;
    // The sender's replication site id, when it has one: anything else in its place is left out.
    const siteId = own(raw, 'siteId');
    return typeof siteId === 'string' && SITE_ID.test(siteId)
      ? { type: 'device-proof', signature, siteId: siteId.toUpperCase() }
      : { type: 'device-proof', signature };
  },
};
