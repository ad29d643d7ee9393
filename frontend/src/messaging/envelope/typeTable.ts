/** The list of envelope types, the lookup that knows them, and `wire`. */

import { PROTOCOL_VERSION } from './limits';
import type { Envelope, EnvelopeType } from './types';

/** The whole type table, in the order of the protocol's list. */
export const ENVELOPE_TYPES: readonly EnvelopeType[] = [
  'chat',
  'message-delivered',
  'message-read',
  'message-reaction',
  'message-edit',
  'message-deleted',
  'typing',
  'set-disappearing-timer',
  'sync-request',
  'sync-response',
  'cr-sync-request',
  'cr-sync-response',
  'cr-sync-push',
  'key-exchange',
  'key-rotated',
  'contact-request',
  'contact-response',
  'group-invite',
  'group-member-removed',
  'group-leave',
  'file-offer',
  'file-accept',
  'file-chunk',
  'dir-offer',
  'file-request',
  'resume-transfer',
  'resume-accept',
  'resume-reject',
  'call-offer',
  'call-answer',
  'call-end',
  'screen-share',
  'voice-sdp',
  'voice-ice',
  'presence',
  'known-servers',
  'device-proof',
];

const TYPE_SET: ReadonlySet<string> = new Set(ENVELOPE_TYPES);

/** A set lookup: "__proto__", "constructor" or "toString" are no types. */
export function isEnvelopeType(value: unknown): value is EnvelopeType {
  return typeof value === 'string' && TYPE_SET.has(value);
}

/**
 * The text of an envelope as it goes on the link, with `v` = 1. File-transfer
 * messages are written without `v` by their module; receivers take a missing
 * `v` as 1.
 */
export function wire(envelope: Envelope): string {
  return JSON.stringify({ ...envelope, v: PROTOCOL_VERSION });
}
