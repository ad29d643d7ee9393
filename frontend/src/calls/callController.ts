/**
 * At most one call at a time, with a linked peer: call control travels as
 * envelopes on the link's data channel, the media as tracks of the same peer
 * connection (or, with a bot, of the bot voice connection).
 *
 * The call is held in a reference that every handler reads, so messages
 * arriving between renders see the latest state. Each call (and each
 * clean-up) takes a new generation number: an await that comes back to a
 * call that ended or changed meanwhile stops what it obtained and sends
 * nothing.
 */
import { browserTimers, type Clock, type KeyValueStorage, type TimerHandle, type Timers } from '../net/deps';
import { browserPeerConnectionFactory, type PeerConnectionFactory } from '../net/peer/rtc';
import type { PeerLinks } from '../messaging/dispatcher';
import type { Envelope, EnvelopeOf } from '../messaging/envelope';
import { createSnapshotStore, type ReadableStore } from '../services/eventStore';
import { peerTag, type CategoryLogger } from '../services/logger';
import { BotVoiceConnection } from './botVoice';
import { CallMedia } from './callMedia';
import { flagOf, mediaTypeOf, voiceCandidateOf, voiceDescriptionOf } from './callMessages';
import { newCall, type ActiveCall, type CallsSnapshot, type CallStream, type CallTrack, type MediaLink, type MediaPlatform, type MediaType } from './callTypes';
import { botStunServer, mediaErrorText, stopStream, userMediaConstraints } from './mediaRequests';

/** A ringing call that nobody answers ends after this long. */
export const RING_TIMEOUT_MS = 60_000;
/** How long `callError` shows. */
export const CALL_ERROR_MS = 5_000;

export interface CallsDeps {
  /** Sending on, and the state of, the peers' data channels. */
  links: PeerLinks;
  /** The peer's link for media, while it is alive. */
  mediaLink(peerId: string): MediaLink | undefined;
  isBot(peerId: string): boolean;
  /** The ICE servers the discovery server handed out. */
  iceServers(): readonly RTCIceServer[];
  /** Peer connections for the bot voice connection; the browser's by default. */
  createPeerConnection?: PeerConnectionFactory;
  media: MediaPlatform;
  storage: KeyValueStorage;
  /** The browser's by default. */
  timers?: Timers;
  now: Clock;
  log: CategoryLogger;
  wire(envelope: Envelope): string;
  ringTimeoutMs?: number;
}

const IDLE: CallsSnapshot = { call: null, callError: null, remoteVersion: 0 };

export class CallController {
  private current: ActiveCall | null = null;
  private generation = 0;
  private offerSent = false;
  private answering = false;
  private readonly media: CallMedia;
  private bot: BotVoiceConnection | null = null;
  private ringTimer: TimerHandle | null = null;
  private errorTimer: TimerHandle | null = null;
  private readonly snapshots = createSnapshotStore<CallsSnapshot>(IDLE);
  ringTimeoutMs: number;

  private readonly timers: Timers;

  constructor(private readonly deps: CallsDeps) {
    this.timers = deps.timers ?? browserTimers;
    this.ringTimeoutMs = deps.ringTimeoutMs ?? RING_TIMEOUT_MS;
    this.media = new CallMedia(
      {
        call: () => this.current,
        generation: () => this.generation,
        isCurrent: (token) => this.isCurrent(token),
        patch: (fields) => this.patch(fields),
        send: (peerId, envelope) => this.send(peerId, envelope),
        toggleScreenShare: () => void this.toggleScreenShare(),
      },
      deps,
    );
  }

  get store(): ReadableStore<CallsSnapshot> {
    return this.snapshots;
  }

  get activeCall(): ActiveCall | null {
    return this.current;
  }

  get callError(): string | null {
    return this.snapshots.getSnapshot().callError;
  }

  // ----- operations of the screens -----

  async startCall(peerId: string, mediaType: MediaType): Promise<void> {
    if (this.current || !this.deps.links.isLinked(peerId)) return;
    if (mediaType !== 'audio' && mediaType !== 'video') return;
    this.setError(null);
    const token = this.begin({ peerId, state: 'ringing', mediaType, direction: 'outgoing' });
    const bot = this.deps.isBot(peerId);
    try {
      // A bot's voice runs on a connection of its own: audio only, and nothing goes on the link.
      const stream = await this.deps.media.getUserMedia(userMediaConstraints(bot ? 'audio' : mediaType, this.deps.storage));
      if (!this.isCurrent(token)) return stopStream(stream);
      // Recorded first: whatever fails after it, the clean-up stops these tracks.
      this.patch({ localStream: stream });
      if ((!bot && !this.media.addStream(peerId, stream)) || !this.send(peerId, { type: 'call-offer', mediaType })) {
        this.deps.log.warn(`call-offer to ${peerTag(peerId)} not sent — the link closed`);
        return this.cleanup();
      }
      this.offerSent = true;
      this.deps.log.info(`started ${mediaType} call with ${peerTag(peerId)}`);
    } catch (error) {
      if (!this.isCurrent(token)) return;
      this.deps.log.error('failed to start call:', error);
      this.cleanup();
      this.setError(mediaErrorText(error));
    }
  }

  async answerCall(): Promise<void> {
    const call = this.current;
    if (!call || call.state !== 'ringing' || call.direction !== 'incoming' || this.answering) return;
    const { peerId } = call;
    if (!this.deps.links.isLinked(peerId)) return;
    const token = this.generation;
    this.answering = true;
    try {
      const stream = await this.deps.media.getUserMedia(userMediaConstraints(call.mediaType, this.deps.storage));
      if (!this.isCurrent(token)) return stopStream(stream);
      this.patch({ localStream: stream });
      if (!this.media.addStream(peerId, stream)) {
        this.deps.log.warn(`call from ${peerTag(peerId)} not answered — the link closed`);
        return this.cleanup();
      }
      this.clearRingTimer();
      this.patch({ state: 'active', startedAt: this.deps.now() });
      this.send(peerId, { type: 'call-answer', accepted: true });
      this.deps.log.info(`answered ${call.mediaType} call from ${peerTag(peerId)}`);
    } catch (error) {
      if (!this.isCurrent(token)) return;
      this.deps.log.error('failed to answer call:', error);
      this.send(peerId, { type: 'call-answer', accepted: false });
      this.cleanup();
      this.setError(mediaErrorText(error));
    } finally {
      if (this.isCurrent(token)) this.answering = false;
    }
  }

  declineCall(): void {
    const call = this.current;
    if (!call || call.state !== 'ringing') return;
    this.send(call.peerId, { type: 'call-answer', accepted: false });
    this.cleanup();
  }

  endCall(): void {
    const call = this.current;
    if (!call) return;
    this.send(call.peerId, { type: 'call-end' });
    this.cleanup();
  }

  toggleMute(): void {
    const call = this.current;
    if (!call?.localStream) return;
    const isMuted = !call.isMuted;
    for (const track of call.localStream.getAudioTracks()) track.enabled = !isMuted;
    this.patch({ isMuted });
  }

  async toggleVideo(): Promise<void> {
    const call = this.current;
    if (!call?.localStream || this.bot || this.deps.isBot(call.peerId)) return;
    await this.media.toggleCamera(call);
  }

  async toggleScreenShare(): Promise<void> {
    const call = this.current;
    if (!call || call.state !== 'active' || this.bot || this.deps.isBot(call.peerId)) return;
    if (call.isScreenSharing) this.media.stopSharing();
    else await this.media.startSharing();
  }

  // ----- what arrives -----

  handleCallSignal(peerId: string, envelope: Envelope): void | Promise<void> {
    switch (envelope.type) {
      case 'call-offer':
        return this.onOffer(peerId, envelope);
      case 'call-answer':
        return this.onAnswer(peerId, envelope);
      case 'call-end':
        if (this.current?.peerId === peerId) this.cleanup();
        return;
      case 'screen-share': {
        const sharing = flagOf(envelope.sharing);
        if (sharing !== null && this.current?.peerId === peerId) this.patch({ remoteIsScreenSharing: sharing });
        return;
      }
      case 'voice-sdp':
        return this.onVoiceDescription(peerId, envelope);
      case 'voice-ice':
        return this.onVoiceCandidate(peerId, envelope);
    }
  }

  /** A remote track of the peer link: played only while the call with that peer is active. */
  handleTrack(peerId: string, event: RTCTrackEvent): void {
    const call = this.current;
    if (!call || call.peerId !== peerId || call.state !== 'active' || this.deps.isBot(peerId)) {
      this.deps.log.debug(`remote ${event.track.kind} track from ${peerTag(peerId)} not played — no active call with the peer`);
      return;
    }
    this.takeRemoteTrack(event.track, event.streams[0]);
  }

  /** The peer's link closed: the call with it ends, without a message. */
  cleanupForPeer(peerId: string): void {
    if (this.current?.peerId === peerId) this.cleanup();
  }

  // ----- incoming control -----

  private onOffer(peerId: string, envelope: EnvelopeOf<'call-offer'>): void {
    const mediaType = mediaTypeOf(envelope);
    if (mediaType === null) return this.deps.log.debug(`call-offer from ${peerTag(peerId)} dropped — unknown media type`);
    if (this.current) {
      this.send(peerId, { type: 'call-answer', accepted: false });
      return;
    }
    this.begin({ peerId, state: 'ringing', mediaType, direction: 'incoming' });
  }

  private onAnswer(peerId: string, envelope: EnvelopeOf<'call-answer'>): void {
    const accepted = flagOf(envelope.accepted);
    const call = this.current;
    if (accepted === null || !call || call.peerId !== peerId) return;
    if (!accepted) return this.cleanup();
    // Only our own ringing offer can be accepted: a callee's call does not start by the caller's word.
    if (call.state !== 'ringing' || call.direction !== 'outgoing' || !this.offerSent) {
      return this.deps.log.debug(`call-answer from ${peerTag(peerId)} ignored — no offer of ours waits for it`);
    }
    this.clearRingTimer();
    this.patch({ state: 'active', startedAt: this.deps.now() });
    if (this.deps.isBot(peerId)) {
      this.openBotVoice(peerId).catch((error: unknown) => this.deps.log.error('bot voice PC setup failed:', error));
    } else {
      this.deps.mediaLink(peerId)?.renegotiate().catch((error: unknown) => this.deps.log.error('call renegotiation failed:', error));
    }
  }

  // ----- the bot voice connection -----

  private async openBotVoice(peerId: string): Promise<void> {
    const token = this.generation;
    const servers = this.deps.iceServers();
    const bot = new BotVoiceConnection({
      peerId,
      iceServers: servers.length > 0 ? servers.map((s) => ({ ...s })) : [{ urls: botStunServer(this.deps.storage) }],
      createPeerConnection: this.deps.createPeerConnection ?? browserPeerConnectionFactory,
      send: (envelope) => void this.send(peerId, envelope),
      onRemoteTrack: (track, stream) => {
        if (this.isCurrent(token) && this.bot === bot) this.takeRemoteTrack(track, stream);
      },
      log: this.deps.log,
    });
    this.bot = bot;
    let stream = this.current?.localStream ?? null;
    if (!stream) {
      stream = await this.deps.media.getUserMedia(userMediaConstraints('audio', this.deps.storage));
      if (!this.isCurrent(token)) return stopStream(stream);
      this.patch({ localStream: stream });
    }
    await bot.offer(stream);
  }

  private onVoiceDescription(peerId: string, envelope: EnvelopeOf<'voice-sdp'>): Promise<void> | void {
    const description = voiceDescriptionOf(envelope);
    if (description === null) return this.deps.log.debug(`voice-sdp from ${peerTag(peerId)} dropped — malformed`);
    // Only the call's peer speaks for the voice connection, and only with an answer.
    if (!this.bot || this.current?.peerId !== peerId || description.sdpType !== 'answer') {
      return this.deps.log.debug(`voice-sdp from ${peerTag(peerId)} ignored — no voice offer of ours waits for it`);
    }
    return this.bot.applyAnswer(description.sdp);
  }

  private onVoiceCandidate(peerId: string, envelope: EnvelopeOf<'voice-ice'>): Promise<void> | void {
    const candidate = voiceCandidateOf(envelope);
    if (candidate === null || !this.bot || this.current?.peerId !== peerId) return;
    return this.bot.applyCandidate(candidate);
  }

  // ----- the call record -----

  private begin(fields: Pick<ActiveCall, 'peerId' | 'state' | 'mediaType' | 'direction'>): number {
    this.generation += 1;
    this.offerSent = false;
    this.answering = false;
    this.set(newCall(fields));
    const token = this.generation;
    this.ringTimer = this.timers.setTimeout(() => this.ringTimedOut(token), this.ringTimeoutMs);
    return token;
  }

  private ringTimedOut(token: number): void {
    this.ringTimer = null;
    const call = this.current;
    if (!this.isCurrent(token) || call?.state !== 'ringing') return;
    this.deps.log.info(`${call.direction} call with ${peerTag(call.peerId)} unanswered — ending it`);
    if (call.direction === 'outgoing') this.endCall();
    else this.declineCall();
  }

  /** Stops every captured track, takes the senders off the link and forgets the call. */
  private cleanup(): void {
    const call = this.current;
    this.generation += 1;
    this.clearRingTimer();
    stopStream(call?.localStream);
    this.media.release(call ? this.deps.mediaLink(call.peerId) : undefined);
    this.bot?.close();
    this.bot = null;
    this.offerSent = false;
    this.answering = false;
    this.set(null);
  }

  private isCurrent(token: number): boolean {
    return this.generation === token && this.current !== null;
  }

  private set(call: ActiveCall | null): void {
    this.current = call;
    this.snapshots.update((s) => ({ ...s, call }));
  }

  private patch(fields: Partial<ActiveCall>): void {
    if (this.current) this.set({ ...this.current, ...fields });
  }

  private setError(text: string | null): void {
    if (this.errorTimer !== null) this.timers.clearTimeout(this.errorTimer);
    this.errorTimer = null;
    if (text !== null) {
      this.errorTimer = this.timers.setTimeout(() => {
        this.errorTimer = null;
        this.snapshots.update((s) => ({ ...s, callError: null }));
      }, CALL_ERROR_MS);
    }
    this.snapshots.update((s) => (s.callError === text ? s : { ...s, callError: text }));
  }

  private clearRingTimer(): void {
    if (this.ringTimer !== null) this.timers.clearTimeout(this.ringTimer);
    this.ringTimer = null;
  }

  private send(peerId: string, envelope: Envelope): boolean {
    return this.deps.links.isLinked(peerId) && this.deps.links.send(peerId, this.deps.wire(envelope));
  }

  private takeRemoteTrack(track: CallTrack, stream: CallStream | undefined): void {
    const current = this.current?.remoteStream ?? null;
    let remoteStream = stream ?? current;
    if (!remoteStream) remoteStream = this.deps.media.createStream([track]);
    else if (!remoteStream.getTracks().includes(track)) remoteStream.addTrack(track);
    this.patch({ remoteStream });
    this.snapshots.update((s) => ({ ...s, remoteVersion: s.remoteVersion + 1 }));
  }
}
