/**
 * The call's own media on the peer link: the senders it put there (at most
 * one per kind: a camera turned on again, or a screen, takes the video
 * sender there is), the camera toggle and screen sharing. Every await comes
 * back to check that the call is still the same one; what a stale request
 * obtained is stopped.
 */
import type { Envelope } from '../messaging/envelope';
import type { RtcSender } from '../net/peer/rtc';
import type { CallsDeps } from './callController';
import type { ActiveCall, CallStream, CallTrack, MediaLink } from './callTypes';
import { stopStream } from './mediaRequests';

/** What the media need of the controller. */
export interface CallAccess {
  call(): ActiveCall | null;
  generation(): number;
  /** The call of that generation is still the one in progress. */
  isCurrent(token: number): boolean;
  patch(fields: Partial<ActiveCall>): void;
  send(peerId: string, envelope: Envelope): boolean;
  toggleScreenShare(): void;
}

/** A sender this call put on the link, with the kind of m-line it sends on. */
interface KeptSender {
  sender: RtcSender;
  kind: 'audio' | 'video';
}

export class CallMedia {
  private senders: KeptSender[] = [];
  private screenTrack: CallTrack | null = null;
  /** The camera track the screen took the place of, put back when sharing stops. */
  private savedCamera: CallTrack | null = null;
  private screenStarting = false;

  constructor(
    private readonly access: CallAccess,
    private readonly deps: Pick<CallsDeps, 'media' | 'mediaLink' | 'log'>,
  ) {}

  /** Puts the stream's tracks on the peer's link; false when the link is gone. */
  addStream(peerId: string, stream: CallStream): boolean {
    const link = this.deps.mediaLink(peerId);
    if (!link) return false;
    for (const track of stream.getTracks()) this.keepNewSender(link, track, stream, track.kind === 'video' ? 'video' : 'audio');
    return true;
  }

  /** Off: the camera tracks are disabled. On: a new camera replaces the old one (which is stopped) on the video sender. */
  async toggleCamera(call: ActiveCall): Promise<void> {
    const local = call.localStream!;
    if (!call.isVideoOff) {
      for (const track of local.getVideoTracks()) track.enabled = false;
      this.access.patch({ isVideoOff: true });
      return;
    }
    const token = this.access.generation();
    try {
      const camera = await this.deps.media.getUserMedia({ video: true });
      const track = camera.getVideoTracks()[0];
      if (!this.access.isCurrent(token) || !this.access.call()?.isVideoOff || !track) return stopStream(camera);
      const link = this.deps.mediaLink(call.peerId);
      if (!link) return stopStream(camera);
      // The camera that was turned off lets go of the device; the new one takes its place.
      for (const old of local.getVideoTracks()) {
        local.removeTrack(old);
        old.stop();
      }
      local.addTrack(track);
      if (this.screenTrack) {
        this.savedCamera = track;
      } else {
        const video = this.videoSender();
        if (video) await link.replaceTrack(video.sender, track);
        else this.keepNewSender(link, track, local, 'video');
      }
      if (!this.access.isCurrent(token)) return;
      this.access.patch({ isVideoOff: false, mediaType: 'video' });
    } catch (error) {
      if (this.access.isCurrent(token)) this.deps.log.error('failed to re-enable video:', error);
    }
  }

  async startSharing(): Promise<void> {
    if (this.screenStarting) return;
    const token = this.access.generation();
    this.screenStarting = true;
    let track: CallTrack | undefined;
    try {
      const display = await this.deps.media.getDisplayMedia({ video: true, audio: false });
      track = display.getVideoTracks()[0];
      for (const other of display.getTracks()) if (other !== track) other.stop();
      if (!track) return;
      const call = this.access.call();
      const link = call ? this.deps.mediaLink(call.peerId) : undefined;
      if (!this.access.isCurrent(token) || !call || call.state !== 'active' || call.isScreenSharing || !link) return track.stop();
      this.screenTrack = track;
      const shared = track;
      // The user stopped sharing from the system: as if the button was pressed.
      track.onended = () => {
        if (this.screenTrack === shared) this.access.toggleScreenShare();
      };
      const video = this.videoSender();
      if (video) {
        this.savedCamera = (video.sender.track as CallTrack | null) ?? null;
        await link.replaceTrack(video.sender, track);
      } else {
        this.keepNewSender(link, track, call.localStream, 'video');
      }
      if (!this.access.isCurrent(token)) return;
      this.access.send(call.peerId, { type: 'screen-share', sharing: true });
      this.access.patch({ isScreenSharing: true });
      this.deps.log.info('started screen sharing');
    } catch (error) {
      if (!this.access.isCurrent(token)) return;
      this.deps.log.error('failed to start screen sharing:', error);
      if (track && this.screenTrack === track) this.stopSharing();
      else track?.stop();
    } finally {
      if (this.access.isCurrent(token)) this.screenStarting = false;
    }
  }

  /** The screen track stops; the camera it replaced (or nothing) goes back on the video sender. */
  stopSharing(): void {
    const call = this.access.call();
    const track = this.screenTrack;
    this.screenTrack = null;
    if (track) {
      track.onended = null;
      track.stop();
    }
    const video = this.videoSender();
    const link = call ? this.deps.mediaLink(call.peerId) : undefined;
    if (video && link) {
      link.replaceTrack(video.sender, this.savedCamera).catch((error: unknown) => this.deps.log.warn('replaceTrack failed:', error));
    }
    this.savedCamera = null;
    if (!call) return;
    this.access.send(call.peerId, { type: 'screen-share', sharing: false });
    this.access.patch({ isScreenSharing: false });
    this.deps.log.info('stopped screen sharing');
  }

  /** The call ended: the screen and a saved camera stop, and the senders leave the link (which is not renegotiated). */
  release(link: MediaLink | undefined): void {
    if (this.screenTrack) {
      this.screenTrack.onended = null;
      this.screenTrack.stop();
    }
    this.savedCamera?.stop();
    this.screenTrack = null;
    this.savedCamera = null;
    this.screenStarting = false;
    for (const kept of this.senders) {
      try {
        link?.removeTrack(kept.sender);
      } catch {
        // the link may be closing
      }
    }
    this.senders = [];
  }

  /** The call's video sender (camera, screen, or emptied); at most one is ever made. */
  private videoSender(): KeptSender | undefined {
    return this.senders.find((s) => s.kind === 'video');
  }

  private keepNewSender(link: MediaLink, track: CallTrack, stream: CallStream | null, kind: 'audio' | 'video'): void {
    const sender = stream ? link.addTrack(track, stream) : link.addTrack(track);
    this.senders.push({ sender, kind });
    // Only an m-line the peer has not seen needs an offer; the call's first ones go with the answer.
    if (this.access.call()?.state === 'active') {
      link.renegotiate().catch((error: unknown) => this.deps.log.error('call renegotiation failed:', error));
    }
  }
}
