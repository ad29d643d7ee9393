/**
 * The call envelopes as they arrive: each field checked here, since the
 * dispatcher passes call envelopes on unchecked (the voice ones even skip
 * its rate limit). Anything else is dropped: a string "false" never accepts.
 */
import type { EnvelopeOf } from '../messaging/envelope';
import { utf8Length } from '../net/peer/rtc';
import type { MediaType } from './callTypes';

/** The largest session description of the bot voice connection taken, in UTF-8 bytes. */
export const MAX_VOICE_SDP_BYTES = 64 * 1024;
/** The longest ICE candidate line taken (real ones are a few hundred characters). */
export const MAX_VOICE_CANDIDATE_CHARS = 4096;
/** The longest media id taken. */
export const MAX_VOICE_MID_CHARS = 64;

export function mediaTypeOf(envelope: EnvelopeOf<'call-offer'>): MediaType | null {
  const { mediaType } = envelope;
  return mediaType === 'audio' || mediaType === 'video' ? mediaType : null;
}

/** The boolean of a `call-answer` or `screen-share`; null unless it is a real boolean. */
export function flagOf(value: unknown): boolean | null {
  return typeof value === 'boolean' ? value : null;
}

export interface VoiceDescription {
  sdpType: 'offer' | 'answer';
  sdp: string;
}

export function voiceDescriptionOf(envelope: EnvelopeOf<'voice-sdp'>): VoiceDescription | null {
  const { sdp, sdpType } = envelope;
  if (sdpType !== 'offer' && sdpType !== 'answer') return null;
  if (typeof sdp !== 'string' || sdp.length > MAX_VOICE_SDP_BYTES || utf8Length(sdp) > MAX_VOICE_SDP_BYTES) return null;
  return { sdpType, sdp };
}

/** A candidate of the bot voice connection, as the platform takes it (a media id, or else m-line 0). */
export function voiceCandidateOf(envelope: EnvelopeOf<'voice-ice'>): RTCIceCandidateInit | null {
  const { candidate, mid } = envelope;
  if (typeof candidate !== 'string' || candidate.length > MAX_VOICE_CANDIDATE_CHARS) return null;
  if (typeof mid === 'string' && mid.length <= MAX_VOICE_MID_CHARS) return { candidate, sdpMid: mid };
  // Without a media id the platform needs an index: the voice connection's only m-line.
  if (mid === null || mid === undefined) return { candidate, sdpMLineIndex: 0 };
  return null;
}
