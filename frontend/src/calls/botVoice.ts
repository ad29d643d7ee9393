/**
 * The bot voice connection: an audio-only peer connection of its own beside
 * the peer link, made by the caller once a bot accepted. Its offer, answer
 * and candidates travel as `voice-sdp` and `voice-ice` on the link's data
 * channel; the peer link itself is never renegotiated for a bot.
 */
import type { CategoryLogger } from '../net/deps';
import type { PeerConnectionFactory, RtcPeerConnection } from '../net/peer/rtc';
import { peerTag } from '../services/logger';
import type { CallStream, CallTrack } from './callTypes';

/** Candidates kept while the bot's answer has not been applied yet. */
export const MAX_EARLY_CANDIDATES = 64;

export interface BotVoiceOptions {
  peerId: string;
  iceServers: RTCIceServer[];
  createPeerConnection: PeerConnectionFactory;
  /** Sends one envelope on the peer link while it is open. */
  send(envelope: { type: 'voice-sdp'; sdp: string; sdpType: 'offer' } | { type: 'voice-ice'; candidate: string; mid: string | null }): void;
  /** The bot's voice arrived (its first stream, or none). */
  onRemoteTrack(track: CallTrack, stream: CallStream | undefined): void;
  log: CategoryLogger;
}

export class BotVoiceConnection {
  readonly pc: RtcPeerConnection;
  private awaitingAnswer = false;
  private answered = false;
  private closed = false;
  private readonly early: RTCIceCandidateInit[] = [];
  private readonly tag: string;

  constructor(private readonly options: BotVoiceOptions) {
    this.tag = peerTag(options.peerId);
    this.pc = options.createPeerConnection({ iceServers: options.iceServers });
    this.pc.onicecandidate = (event) => {
      const candidate = event.candidate;
      if (!candidate || !candidate.candidate || this.closed) return;
      options.send({ type: 'voice-ice', candidate: candidate.candidate, mid: candidate.sdpMid ?? null });
    };
    this.pc.ontrack = (event) => {
      if (!this.closed) options.onRemoteTrack(event.track, event.streams[0]);
    };
    this.pc.oniceconnectionstatechange = () => {
      const state = this.pc.iceConnectionState;
      if (state === 'failed' || state === 'closed') options.log.warn(`bot voice PC ICE ${state} for ${this.tag}`);
    };
  }

  /** Adds the stream's audio, makes the offer and sends it; resolves false when closed meanwhile. */
  async offer(stream: CallStream): Promise<boolean> {
    for (const track of stream.getAudioTracks()) this.pc.addTrack(track, stream);
    const offer = await this.pc.createOffer();
    if (this.closed) return false;
    await this.pc.setLocalDescription(offer);
    if (this.closed) return false;
    this.awaitingAnswer = true;
    this.options.send({ type: 'voice-sdp', sdp: offer.sdp ?? '', sdpType: 'offer' });
    this.options.log.info(`bot voice PC created for ${this.tag}`);
    return true;
  }

  /** The bot's answer; taken once, and only while our offer waits for it. */
  async applyAnswer(sdp: string): Promise<void> {
    if (!this.awaitingAnswer || this.closed) {
      this.options.log.debug(`bot voice answer from ${this.tag} ignored — no offer waits for one`);
      return;
    }
    this.awaitingAnswer = false;
    try {
      await this.pc.setRemoteDescription({ type: 'answer', sdp });
      this.answered = true;
    } catch (error) {
      this.options.log.error('failed to set bot voice answer:', error);
      return;
    }
    for (const candidate of this.early.splice(0)) await this.addCandidate(candidate);
  }

  /** A candidate of the bot; kept (a few) until its answer is applied. */
  async applyCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    if (this.closed) return;
    if (!this.answered) {
      if (this.early.length < MAX_EARLY_CANDIDATES) this.early.push(candidate);
      return;
    }
    await this.addCandidate(candidate);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.pc.onicecandidate = null;
    this.pc.ontrack = null;
    this.pc.oniceconnectionstatechange = null;
    this.pc.close();
  }

  private async addCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    try {
      await this.pc.addIceCandidate(candidate);
    } catch (error) {
      this.options.log.error('failed to add bot voice ICE candidate:', error);
    }
  }
}
