/**
 * Peer envelopes: the JSON objects two clients exchange over a peer link's
 * "data" channel, one object per text message.
 *
 * This module is pure (no platform objects, no logging). It holds
 * - the envelope types (`Envelope`, `EnvelopeType`, `EnvelopeOf<K>`), one per
 *   entry of the type table, in the shape handlers receive them;
 * - `wire`, which every sender uses to turn an envelope into its text (`v` = 1);
 * - the field validators (`isHex64`, `isNonEmptyString`, `isStringArray`, ...)
 *   and the chat-message check (`checkChatMessage`), which handlers reuse;
 * - `checkEnvelope(type, raw, now)`: the check of one parsed envelope of a
 *   known type. It returns a fresh object holding only the checked fields
 *   (never the received object itself, so no unchecked field and no prototype
 *   trick reaches a handler), or null when the envelope fails (`IGNORED`
 *   for the few failures that are dropped without a log line whatever the type).
 *
 * The parts live in envelope/; this module is what the rest of the front end
 * imports:
 * - limits.ts: the protocol version and every size limit;
 * - types.ts, typeTable.ts: the envelope types, their list, `wire`;
 * - validators.ts, chatMessage.ts: the field checks and the message record's;
 * - checkEnvelope.ts over one file of checks per family of types
 *   (messageChecks, syncChecks, trustChecks, groupChecks, fileChecks,
 *   callChecks, networkChecks), each returning its fields only.
 *
 * Limits, the rate kinds and the routing live in dispatcher.ts.
 */

export * from './envelope/limits';
export type { ChatMessage, DirOfferFile, Envelope, EnvelopeOf, EnvelopeType, GroupRecord, ResumeRejectReason } from './envelope/types';
export { ENVELOPE_TYPES, isEnvelopeType, wire } from './envelope/typeTable';
export {
  isBoolean,
  isDateTime,
  isFiniteNumber,
  isHex64,
  isInteger,
  isNonEmptyString,
  isRecord,
  isSafeInteger,
  isString,
  isStringArray,
  own,
} from './envelope/validators';
export { checkChatMessage, isCanonicalUlid, isMessageBody, isSealedBody, isTimestampOf, ulidTime } from './envelope/chatMessage';
export { validServerUrls } from './envelope/networkChecks';
export { IGNORED, type CheckResult } from './envelope/checkResult';
export { checkEnvelope } from './envelope/checkEnvelope';
