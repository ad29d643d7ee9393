/**
 * The slice of the WebRTC platform the peer links use. The browser's
 * `RTCPeerConnection` fits these interfaces as it is, and the in-process fake
 * in `testing/fakeRtc.ts` implements them for unit tests.
 */

/** The signalling objects two peers relay to each other through the discovery server. */
/**
 * The tag our own devices add to the signals they send to their own peer id:
 * the sender's registered device id and, once known, the other device's.
 */
export interface DeviceTag {
  fromDevice?: string;
  toDevice?: string;
}

export type PeerSignal =
  | { type: 'offer'; sdp: string }
  | { type: 'answer'; sdp: string }
  | {
      type: 'ice-candidate';
      candidate: string;
      sdpMid: string | null;
      sdpMLineIndex: number | null;
    };

export interface RtcSessionDescription {
  readonly type: RTCSdpType;
  readonly sdp: string;
}

export interface RtcDataChannel {
  readonly label: string;
  readonly readyState: RTCDataChannelState;
  onopen: ((event: Event) => void) | null;
  onclose: ((event: Event) => void) | null;
  onerror: ((event: RTCErrorEvent) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  /** Bytes queued and not yet handed to the network; the browser's channel has it, fakes may not. */
  readonly bufferedAmount?: number;
  bufferedAmountLowThreshold?: number;
  onbufferedamountlow?: ((event: Event) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface RtcTrack {
  readonly kind: string;
  readonly id: string;
}

export interface RtcStream {
  readonly id: string;
}

export interface RtcSender {
  readonly track: RtcTrack | null;
  replaceTrack(track: RtcTrack | null): Promise<void>;
  setStreams?(...streams: RtcStream[]): void;
}

export interface RtcTransceiver {
  readonly sender: RtcSender;
  readonly receiver: { readonly track: RtcTrack };
  readonly currentDirection: RTCRtpTransceiverDirection | null;
  direction: RTCRtpTransceiverDirection;
  readonly mid: string | null;
}

export interface RtcPeerConnection {
  readonly signalingState: RTCSignalingState;
  readonly iceConnectionState: RTCIceConnectionState;
  readonly connectionState: RTCPeerConnectionState;
  readonly localDescription: RtcSessionDescription | null;
  readonly remoteDescription: RtcSessionDescription | null;
  readonly sctp: { readonly maxMessageSize: number } | null;
  onicecandidate: ((event: RTCPeerConnectionIceEvent) => void) | null;
  oniceconnectionstatechange: ((event: Event) => void) | null;
  ondatachannel: ((event: RTCDataChannelEvent) => void) | null;
  ontrack: ((event: RTCTrackEvent) => void) | null;
  /** A STUN or TURN server that failed or refused us (the browser has it; fakes may leave it out). */
  onicecandidateerror?: ((event: RTCPeerConnectionIceErrorEvent) => void) | null;
  createDataChannel(label: string, options?: RTCDataChannelInit): RtcDataChannel;
  createOffer(options?: RTCOfferOptions): Promise<RTCSessionDescriptionInit>;
  createAnswer(): Promise<RTCSessionDescriptionInit>;
  setLocalDescription(description?: RTCLocalSessionDescriptionInit): Promise<void>;
  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void>;
  addIceCandidate(candidate?: RTCIceCandidateInit): Promise<void>;
  addTrack(track: RtcTrack, ...streams: RtcStream[]): RtcSender;
  removeTrack(sender: RtcSender): void;
  getTransceivers(): RtcTransceiver[];
  close(): void;
}

/** Makes a peer connection; the browser's is `(config) => new RTCPeerConnection(config)`. */
export type PeerConnectionFactory = (config: RTCConfiguration) => RtcPeerConnection;

export const browserPeerConnectionFactory: PeerConnectionFactory = (config) => new RTCPeerConnection(config);

/**
 * The value of the first `a=fingerprint:sha-256` line of a session
 * description, as written there (Chromium writes upper-case hex pairs joined
 * by colons), or null when there is none.
 */
export function sha256Fingerprint(sdp: string | null | undefined): string | null {
  if (!sdp) return null;
  const match = /^a=fingerprint:sha-256[ \t]+([^\r\n]+?)[ \t]*\r?$/im.exec(sdp);
  return match?.[1] ?? null;
}

/** Bytes the text takes in UTF-8, which is what a data channel carries. */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}
