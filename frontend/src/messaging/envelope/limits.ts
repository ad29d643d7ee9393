/** The limits every received envelope and its fields are held to (UTF-16 code units for texts). */

export const PROTOCOL_VERSION = 1;

/** Longest envelope, in UTF-16 code units and in UTF-8 bytes. */
export const MAX_ENVELOPE_CHARS = 524_288;
export const MAX_ENVELOPE_BYTES = 524_288;

/** Longest readable message body or edited body, in UTF-16 code units. */
export const MAX_BODY_CHARS = 5_000;
/**
 * A sealed body is hex of nonce (12 bytes) + ciphertext + tag (16 bytes). The
 * longest readable body, 5 000 code units, is at most 15 000 UTF-8 bytes, so
 * a sealed body is 28 to 15 028 bytes: 56 to 30 056 hex digits.
 */
export const MIN_SEALED_HEX = 56;
export const MAX_SEALED_HEX = 30_056;
export const MAX_SENDER_NAME_CHARS = 50;
export const MAX_DISPLAY_NAME_CHARS = 50;
export const MAX_EMOJI_CHARS = 32;
export const MAX_APP_VERSION_CHARS = 50;
export const MAX_ID_LIST = 1_000;
export const MAX_KNOWN_IDS = 5_000;
export const MAX_SYNC_MESSAGES = 2_000;
export const MAX_GROUP_MEMBERS = 256;
export const MAX_KNOWN_SERVER_URLS = 100;
/** How far ahead of our clock a message id's time may lie. */
export const MAX_ID_LEAD_MS = 86_400_000;
/** How far a message's `timestamp` may lie from its id's time, either way. */
export const MAX_TIMESTAMP_DRIFT_MS = MAX_ID_LEAD_MS;
/** The furthest a `Date` reaches from the epoch, either way, in ms. */
export const MAX_DATE_MS = 8_640_000_000_000_000;
