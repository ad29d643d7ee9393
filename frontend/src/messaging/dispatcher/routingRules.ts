/**
 * Which rate kind, check warning and waiting each envelope type has in the
 * dispatcher, beside the types whose handler it waits for.
 */

import type { EnvelopeType } from '../envelope';
import type { RateKind } from './rateLimiter';

/** How the dispatcher treats one envelope type before its handler. */
export interface Rule {
  rate?: RateKind;
  /**
   * Over the limit, the latest envelope of the peer waits for the limit to
   * let it pass (the ones it replaces are dropped), each with a debug line
   * ending in these texts. Without: silently dropped.
   */
  latestWaits?: { held: string; dropped: string };
  /** Logged and counted when the check fails; silent without. */
  warning?: string;
}

const CALL_STATE_WAITS = { held: 'held — 10 call messages a second pass', dropped: 'dropped — a later one waits' };

export const RULES: Readonly<Record<EnvelopeType, Rule>> = {
  // Over the limit a chat is dropped before any receipt: the next history request brings it back.
  chat: { rate: 'chat', warning: 'rejected invalid chat message from' },
  'message-delivered': { rate: 'message-delivered' },
  'message-read': { rate: 'message-read' },
  'message-reaction': { rate: 'message-reaction' },
  'message-edit': {},
  'message-deleted': {},
  typing: { rate: 'typing' },
  'set-disappearing-timer': {
    rate: 'set-disappearing-timer',
    warning: 'rejected invalid set-disappearing-timer from',
  },
  // A request that came too soon is not lost: a peer whose link closed and opened again
  // within 10 s (a reload, a flap) still gets its history, only later.
  'sync-request': {
    rate: 'sync-request',
    latestWaits: { held: 'held — one is answered every 10 s', dropped: 'dropped — one is answered every 10 s' },
    warning: 'rejected invalid sync-request from',
  },
  'sync-response': { warning: 'rejected invalid sync-response from' },
  'cr-sync-request': { warning: 'rejected invalid cr-sync-request from' },
  'cr-sync-response': { warning: 'rejected invalid cr-sync-response from' },
  'cr-sync-push': {},
  'key-exchange': { warning: 'rejected invalid key-exchange from' },
  'key-rotated': { warning: 'rejected invalid key-rotated from' },
  'contact-request': { warning: 'rejected contact-request with empty displayName from' },
  'contact-response': { warning: 'rejected contact-response with invalid displayName from' },
  'group-invite': { warning: 'rejected invalid group invite from' },
  'group-member-removed': { warning: 'rejected invalid group-member-removed from' },
  'group-leave': { warning: 'rejected invalid group-leave from' },
  'file-offer': { warning: 'rejected invalid file-offer from' },
  'file-accept': { warning: 'rejected invalid file-accept from' },
  'file-chunk': { warning: 'rejected invalid file-chunk from' },
  'dir-offer': { warning: 'rejected invalid dir-offer from' },
  'file-request': { warning: 'rejected invalid file-request from' },
  'resume-transfer': { warning: 'rejected invalid resume-transfer from' },
  'resume-accept': { warning: 'rejected invalid resume-accept from' },
  'resume-reject': { warning: 'rejected invalid resume-reject from' },
  // Over the shared call limit a late offer or answer is dropped (the ring time-out ends what
  // it leaves), but the latest hang-up and screen-share state wait: lost, they would leave the
  // other side in a call, or showing a share, for good.
  'call-offer': { rate: 'call' },
  'call-answer': { rate: 'call' },
  'call-end': { rate: 'call', latestWaits: CALL_STATE_WAITS },
  'screen-share': { rate: 'call', latestWaits: CALL_STATE_WAITS },
  'voice-sdp': {},
  'voice-ice': {},
  presence: { rate: 'presence' },
  'known-servers': {},
  'device-proof': { warning: 'rejected invalid device-proof from' },
};

/** Types whose handler the dispatcher waits for before it resolves. */
export const AWAITED_TYPES: ReadonlySet<EnvelopeType> = new Set<EnvelopeType>([
  'cr-sync-request',
  'cr-sync-response',
  'key-exchange',
  'key-rotated',
  'file-accept',
  'file-chunk',
  'file-request',
  'resume-transfer',
  'group-invite',
  'contact-request',
  'contact-response',
  'device-proof',
]);

/** What an unproven link keyed by our own peer id may carry. */
export const BEFORE_DEVICE_PROOF: ReadonlySet<string> = new Set(['key-exchange', 'device-proof']);
export const VOICE_TYPES: ReadonlySet<string> = new Set(['voice-sdp', 'voice-ice']);
