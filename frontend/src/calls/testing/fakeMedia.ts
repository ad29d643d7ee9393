/**
 * Camera, microphone and screen capture for unit tests: tracks that record
 * being stopped, streams, and a platform whose requests a test may hold
 * back (to end a call while one waits) or refuse.
 */
import type { CallStream, CallTrack, MediaDevice, MediaPlatform } from '../callTypes';

let nextTrack = 0;

export class FakeMediaTrack implements CallTrack {
  readonly id: string;
  enabled = true;
  readyState = 'live';
  onended: ((event: Event) => void) | null = null;
  constructor(
    readonly kind: 'audio' | 'video',
    readonly source: 'user' | 'display' | 'remote' = 'user',
  ) {
    nextTrack += 1;
    this.id = `${source}-${kind}-${nextTrack}`;
  }
  stop(): void {
    this.readyState = 'ended';
  }
  /** The system ended the capture (the user stopped sharing there). */
  endBySystem(): void {
    this.readyState = 'ended';
    this.onended?.({} as Event);
  }
}

let nextStream = 0;

export class FakeMediaStream implements CallStream {
  readonly id: string;
  private readonly tracks: CallTrack[];
  constructor(tracks: CallTrack[] = []) {
    nextStream += 1;
    this.id = `stream-${nextStream}`;
    this.tracks = [...tracks];
  }
  getTracks = () => [...this.tracks];
  getAudioTracks = () => this.tracks.filter((t) => t.kind === 'audio');
  getVideoTracks = () => this.tracks.filter((t) => t.kind === 'video');
  addTrack(track: CallTrack): void {
    if (!this.tracks.includes(track)) this.tracks.push(track);
  }
  removeTrack(track: CallTrack): void {
    const at = this.tracks.indexOf(track);
    if (at >= 0) this.tracks.splice(at, 1);
  }
}

interface Held {
  release(): void;
  refuse(error: unknown): void;
}

export class FakeMedia implements MediaPlatform {
  /** Every track handed out, in order. */
  readonly captured: FakeMediaTrack[] = [];
  readonly requests: Array<{ source: 'user' | 'display'; constraints: unknown }> = [];
  /** The next request fails with this error (a platform refusal: `NotAllowedError`). */
  refuseNext: unknown = null;
  /** While true, requests wait until `releaseAll()`. */
  hold = false;
  private readonly held: Held[] = [];
  devices: MediaDevice[] = [];

  getUserMedia(constraints: MediaStreamConstraints): Promise<CallStream> {
    const kinds: Array<'audio' | 'video'> = [];
    if (constraints.audio) kinds.push('audio');
    if (constraints.video) kinds.push('video');
    return this.request('user', constraints, kinds);
  }

  getDisplayMedia(options: DisplayMediaStreamOptions): Promise<CallStream> {
    return this.request('display', options, ['video']);
  }

  enumerateDevices(): Promise<MediaDevice[]> {
    return Promise.resolve(this.devices);
  }

  createStream(tracks: CallTrack[]): CallStream {
    return new FakeMediaStream(tracks);
  }

  live(): FakeMediaTrack[] {
    return this.captured.filter((t) => t.readyState === 'live');
  }

  releaseAll(): void {
    this.hold = false;
    for (const waiting of this.held.splice(0)) waiting.release();
  }

  private request(source: 'user' | 'display', constraints: unknown, kinds: Array<'audio' | 'video'>): Promise<CallStream> {
    this.requests.push({ source, constraints });
    const refusal = this.refuseNext;
    this.refuseNext = null;
    const make = () => {
      const tracks = kinds.map((kind) => new FakeMediaTrack(kind, source));
      this.captured.push(...tracks);
      return new FakeMediaStream(tracks);
    };
    return new Promise((resolve, reject) => {
      const settle = () => (refusal !== null ? reject(refusal) : resolve(make()));
      if (this.hold) this.held.push({ release: settle, refuse: reject });
      else settle();
    });
  }
}

export function domError(name: string): Error {
  return Object.assign(new Error(name), { name });
}
