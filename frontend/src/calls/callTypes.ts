/**
 * The call record, what the calls layer shows the screens, and the small
 * slices of the media and link platforms it works on (the browser's
 * `MediaStream`, `MediaStreamTrack` and peer link fit them; tests pass fakes).
 */
import type { RtcSender, RtcStream, RtcTrack } from '../net/peer/rtc';

export type MediaType = 'audio' | 'video';
export type CallState = 'ringing' | 'active';
export type CallDirection = 'outgoing' | 'incoming';

/** The call in progress; replaced as a whole on every change. */
export interface ActiveCall {
  readonly peerId: string;
  readonly state: CallState;
  /** As offered; becomes "video" when the camera is turned on again. */
  readonly mediaType: MediaType;
  readonly direction: CallDirection;
  readonly localStream: CallStream | null;
  readonly remoteStream: CallStream | null;
  /** Milliseconds since the epoch; set when the call becomes active. */
  readonly startedAt: number | null;
  readonly isMuted: boolean;
  readonly isVideoOff: boolean;
  readonly isScreenSharing: boolean;
  readonly remoteIsScreenSharing: boolean;
}

/** A call as it begins: no media yet, every flag false. */
export function newCall(fields: Pick<ActiveCall, 'peerId' | 'state' | 'mediaType' | 'direction'>): ActiveCall {
  return {
    ...fields,
    localStream: null,
    remoteStream: null,
    startedAt: null,
    isMuted: false,
    isVideoOff: false,
    isScreenSharing: false,
    remoteIsScreenSharing: false,
  };
}

export interface CallsSnapshot {
  readonly call: ActiveCall | null;
  /** Shown for a while after a failure. */
  readonly callError: string | null;
  /** Moves when the remote stream's tracks change (the stream object may stay the same). */
  readonly remoteVersion: number;
}

export interface CallTrack extends RtcTrack {
  enabled: boolean;
  readonly readyState: string;
  stop(): void;
  onended: ((event: Event) => void) | null;
}

export interface CallStream extends RtcStream {
  getTracks(): CallTrack[];
  getAudioTracks(): CallTrack[];
  getVideoTracks(): CallTrack[];
  addTrack(track: CallTrack): void;
  removeTrack(track: CallTrack): void;
}

export interface MediaDevice {
  readonly deviceId: string;
  readonly kind: string;
  readonly label: string;
}

/** Camera, microphone, screen capture and the device list. */
export interface MediaPlatform {
  getUserMedia(constraints: MediaStreamConstraints): Promise<CallStream>;
  getDisplayMedia(options: DisplayMediaStreamOptions): Promise<CallStream>;
  enumerateDevices(): Promise<MediaDevice[]>;
  createStream(tracks: CallTrack[]): CallStream;
}

/** What a call does with its peer's link (the peer link fits). */
export interface MediaLink {
  addTrack(track: RtcTrack, ...streams: RtcStream[]): RtcSender;
  removeTrack(sender: RtcSender): void;
  replaceTrack(sender: RtcSender, track: RtcTrack | null): Promise<void>;
  renegotiate(): Promise<void>;
}

function missingMedia(): Promise<never> {
  return Promise.reject(Object.assign(new Error('media devices are not available'), { name: 'NotFoundError' }));
}

/** The browser's media devices, or a platform that has none. */
export function browserMediaPlatform(): MediaPlatform {
  const devices = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  return {
    getUserMedia: (constraints) =>
      devices ? (devices.getUserMedia(constraints)) : missingMedia(),
    getDisplayMedia: (options) =>
      devices?.getDisplayMedia ? (devices.getDisplayMedia(options)) : missingMedia(),
    enumerateDevices: () => (devices ? devices.enumerateDevices() : Promise.resolve([])),
    createStream: (tracks) => new MediaStream(tracks as unknown as MediaStreamTrack[]),
  };
}
