/**
 * One WebRTC peer connection to one remote peer, with its single ordered,
 * reliable data channel labelled "data". The link makes and answers offers,
 * trickles ICE candidates, restarts ICE, closes itself when nothing opens in
 * time, and reports open, close, messages and remote tracks to its owner.
 *
 * Signalling steps of a link run one after another (offers we make, offers,
 * answers and candidates we receive, ICE restarts), so a candidate never
 * overtakes the offer it belongs to and an offer collision is judged on a
 * settled signalling state.
 *
 * Offer collisions ("glare") are settled without any extra message: of two
 * different peers the one with the lower id is polite (it drops its own offer
 * and answers), the higher one ignores the colliding offer and waits for the
 * answer to its own. Two devices of one identity share the peer id; there the
 * side whose DTLS fingerprint is lower is polite.
 */
import type { CategoryLogger, TimerHandle, Timers } from '../deps';
import { peerTag } from '../../services/logger';
import {
  sha256Fingerprint,
  utf8Length,
  type PeerConnectionFactory,
  type PeerSignal,
  type RtcDataChannel,
  type RtcPeerConnection,
  type RtcSender,
  type RtcStream,
  type RtcTrack,
} from './rtc';

export type CloseReason = 'ice-failed' | 'ice-timeout' | 'datachannel-error';

export const DATA_CHANNEL_LABEL = 'data';
/** A link whose data channel is not open this long after an offer or answer is closed. */
export const ICE_TIMEOUT_MS = 30_000;
/** ICE restarts allowed on failure before the link is closed. */
export const MAX_ICE_RESTARTS = 2;
/**
 * A link whose ICE has been disconnected or failed this long counts as down
 * until ICE is connected again: the peer shows not linked, so messages typed
 * meanwhile are queued instead of waiting unseen in the channel's buffer while
 * they show as sent.
 */
export const LINK_DOWN_AFTER_MS = 5_000;
/**
 * The longest the polite side of a collision waits for its own offer's
 * gathering to finish before rolling that offer back. Chromium, when the
 * rollback lands just as the offer's gathering starts, at times never gathers
 * for the answer that follows: that link would sit silent until the ICE
 * time-out (seen between two devices of one identity, which always collide).
 */
export const ROLLBACK_GATHERING_WAIT_MS = 2_000;
/**
 * The largest message assumed when the platform reports no SCTP limit: what
 * a peer that names none in its description takes (64 KiB).
 */
export const DEFAULT_MAX_MESSAGE_SIZE = 65_536;
/**
 * The longest a renegotiation waits for the answer to the offer before it:
 * an answer lost on the way must not hold media changes back for good.
 */
export const ANSWER_WAIT_MS = 30_000;

export interface PeerLinkHandlers {
  /** The data channel opened; called once per link. */
  onOpen?(link: PeerLink): void;
  /** The link closed, by any path; called once per link. */
  onClose?(link: PeerLink, reason: CloseReason | undefined): void;
  /** The open link's ICE has been disconnected or failed for `LINK_DOWN_AFTER_MS`. */
  onDown?(link: PeerLink): void;
  /** A link that was down is connected again. */
  onUp?(link: PeerLink): void;
  onMessage?(link: PeerLink, data: unknown): void;
  onTrack?(link: PeerLink, event: RTCTrackEvent): void;
}

export interface PeerLinkOptions {
  peerId: string;
  /** Our own peer id; decides who yields when offers collide. */
  localPeerId: string;
  sendSignal: (payload: PeerSignal) => void;
  handlers: PeerLinkHandlers;
  createPeerConnection: PeerConnectionFactory;
  iceServers: readonly RTCIceServer[];
  timers: Timers;
  log: CategoryLogger;
}

function isUsable(channel: RtcDataChannel | null): channel is RtcDataChannel {
  return channel !== null && (channel.readyState === 'connecting' || channel.readyState === 'open');
}

function detach(channel: RtcDataChannel): void {
  channel.onopen = null;
  channel.onclose = null;
  channel.onerror = null;
  channel.onmessage = null;
  channel.onbufferedamountlow = null;
}

function sameFingerprint(a: string | null, b: string | null): boolean {
  return a !== null && b !== null && a.toUpperCase() === b.toUpperCase();
}

export class PeerLink {
  readonly peerId: string;
  readonly pc: RtcPeerConnection;
  private channel: RtcDataChannel | null = null;
  /** True when the link's channel is one this side created. */
  private channelIsOwn = false;
  private iceTimer: TimerHandle | null = null;
  /** Runs from the moment ICE left connected (disconnected or failed) until it is back. */
  private downTimer: TimerHandle | null = null;
  private down = false;
  /** Our latest offer's gathering reported its end (or there was none to wait for). */
  private offerGatheringDone = true;
  private readonly offerGatheringWaiters: Array<() => void> = [];
  private restarts = 0;
  private reason: CloseReason | undefined;
  private opened = false;
  private closed = false;
  /** The last offer received was ignored; its candidates are expected to fail. */
  private ignoringOffer = false;
  /** Senders whose track is being swapped in by `addTrack`. */
  private readonly pendingTracks = new Map<RtcSender, RtcTrack>();
  private queue: Promise<unknown> = Promise.resolve();
  /** An offer of ours went out and neither its answer nor a rollback has been applied. */
  private awaitingAnswer = false;
  private readonly answerWaiters: Array<() => void> = [];
  /** The renegotiation waiting for the answer to the previous offer; later requests join it. */
  private nextRenegotiation: Promise<void> | null = null;
  private renegotiations: Promise<unknown> = Promise.resolve();
  /** Server errors already logged, as "url code". */
  private readonly serverErrors = new Set<string>();
  private readonly tag: string;
  /** Senders waiting for the channel's queue to drain, each to its own mark. */
  private drainWaiters: Array<{ low: number; resolve: (open: boolean) => void }> = [];

  constructor(private readonly options: PeerLinkOptions) {
    this.peerId = options.peerId;
    this.tag = peerTag(options.peerId);
    const iceServers = options.iceServers.map((entry) => ({ ...entry }));
    this.pc = options.createPeerConnection({ iceServers });
    this.pc.onicecandidate = (event) => {
      const candidate = event.candidate;
      // The end of candidates (null or an empty line) is not sent.
      if (!candidate || !candidate.candidate) {
        this.offerGatheringEnded();
        return;
      }
      this.signal({
        type: 'ice-candidate',
        candidate: candidate.candidate,
        sdpMid: candidate.sdpMid ?? null,
        sdpMLineIndex: candidate.sdpMLineIndex ?? null,
      });
    };
    this.pc.oniceconnectionstatechange = () => this.onIceState(this.pc.iceConnectionState);
    this.pc.ondatachannel = (event) => this.onRemoteChannel(event.channel);
    this.pc.ontrack = (event) => {
      if (!this.closed) this.options.handlers.onTrack?.(this, event);
    };
    this.pc.onicecandidateerror = (event) => this.onServerError(event);
  }

  get iceRestartCount(): number {
    return this.restarts;
  }

  /** Why the link is closing, when a reason was recorded. */
  get closeReason(): CloseReason | undefined {
    return this.reason;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  /** The data channel is open and the link is not down: the peer counts as linked. */
  isOpen(): boolean {
    return this.hasOpenChannel() && !this.down;
  }

  /** The data channel is open, whether or not its path works now. */
  hasOpenChannel(): boolean {
    return this.channel?.readyState === 'open' && !this.closed;
  }

  /** False once the link closed or its peer connection closed or failed. */
  isAlive(): boolean {
    return !this.closed && this.pc.connectionState !== 'closed' && this.pc.connectionState !== 'failed';
  }

  /** State of the data channel, or null when the link has none. */
  get channelState(): RTCDataChannelState | null {
    return this.channel?.readyState ?? null;
  }

  /**
   * The largest text, in UTF-8 bytes, one message on this link may carry:
   * the SCTP transport's `maxMessageSize`: what the other side said it takes
   * (another implementation may say 64 KiB where Chromium says 256), at most
   * what this platform sends. Infinity when the platform sets no limit; 64 KiB
   * while the transport does not say (before it exists, or 0).
   */
  get maxMessageSize(): number {
    const limit = this.pc.sctp?.maxMessageSize;
    return limit !== undefined && limit > 0 ? limit : DEFAULT_MAX_MESSAGE_SIZE;
  }

  /** Our sha-256 DTLS fingerprint as written in our latest description, or null before one exists. */
  localFingerprint(): string | null {
    return sha256Fingerprint(this.pc.localDescription?.sdp);
  }

  /** The remote side's sha-256 DTLS fingerprint as written in its description, or null before one arrived. */
  remoteFingerprint(): string | null {
    return sha256Fingerprint(this.pc.remoteDescription?.sdp);
  }

  /**
   * Makes an offer and starts the ICE timer. The link keeps the data channel
   * it has (made for an earlier offer or announced by the peer) and creates
   * one only when it has none and is not the answering side.
   */
  createOffer(): Promise<void> {
    return this.enqueue(async () => {
      if (!isUsable(this.channel) && this.pc.remoteDescription?.type !== 'offer') {
        this.useChannel(this.pc.createDataChannel(DATA_CHANNEL_LABEL, { ordered: true }), true);
      }
      await this.makeAndSendOffer({});
      this.startIceTimer();
    });
  }

  /** Applies one signalling object from the peer. Failures reject; the caller logs them. */
  handleSignal(payload: PeerSignal): Promise<void> {
    return this.enqueue(async () => {
      switch (payload.type) {
        case 'offer':
          try {
            await this.applyOffer(payload.sdp);
          } catch (error) {
            // An offer that would not apply leaves a link with nothing to open it: the
            // ICE timer still ends it, so it does not hold a peer connection for good.
            if (this.iceTimer === null && !this.hasOpenChannel()) this.startIceTimer();
            throw error;
          }
          return;
        case 'answer':
          if (this.pc.signalingState !== 'have-local-offer') {
            this.options.log.debug(`answer from ${this.tag} ignored — no offer of ours is outstanding`);
            return;
          }
          await this.pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
          this.answerApplied();
          return;
        case 'ice-candidate':
          try {
            await this.pc.addIceCandidate({
              candidate: payload.candidate,
              sdpMid: payload.sdpMid,
              sdpMLineIndex: payload.sdpMLineIndex,
            });
          } catch (error) {
            if (!this.ignoringOffer) throw error;
            this.options.log.debug(`candidate of an ignored offer from ${this.tag} not applied`);
          }
          return;
      }
    });
  }

  /**
   * Sends one text on the data channel. Returns true only when the channel
   * took it; nothing is queued. A text over `maxMessageSize` is refused with
   * a warning and the channel stays open.
   */
  send(text: string): boolean {
    const channel = this.channel;
    if (this.closed || !channel || channel.readyState !== 'open') {
      this.options.log.warn(
        `send failed to ${this.tag} — data channel state: ${this.closed ? 'closed' : (channel?.readyState ?? 'null')}`,
      );
      return false;
    }
    // Refused here rather than by the platform: a larger message may close the channel at the other end.
    const limit = this.maxMessageSize;
    if (text.length * 3 > limit) {
      const bytes = utf8Length(text);
      if (bytes > limit) {
        this.options.log.warn(`send refused to ${this.tag} — ${bytes} bytes is over the data channel limit of ${limit}`);
        return false;
      }
    }
    try {
      channel.send(text);
      return true;
    } catch (error) {
      this.options.log.error(`send threw for ${this.tag}:`, error);
      return false;
    }
  }

  /** Bytes queued on the data channel and not yet handed to the network (0 without a channel). */
  get bufferedAmount(): number {
    return this.channel?.bufferedAmount ?? 0;
  }

  /**
   * Resolves true once the channel's queue holds at most `low` bytes (at once
   * when it does), false when the link closes first. Large senders wait here
   * instead of filling the platform's send buffer, which closes the channel
   * when it overflows.
   */
  whenBufferedAtMost(low: number): Promise<boolean> {
    const channel = this.channel;
    if (this.closed || !channel || channel.readyState !== 'open') return Promise.resolve(false);
    if ((channel.bufferedAmount ?? 0) <= low) return Promise.resolve(true);
    return new Promise((resolve) => {
      this.drainWaiters.push({ low, resolve });
      this.armDrainEvent(channel);
    });
  }

  private armDrainEvent(channel: RtcDataChannel): void {
    channel.bufferedAmountLowThreshold = Math.max(...this.drainWaiters.map((w) => w.low));
    channel.onbufferedamountlow = () => {
      const queued = channel.bufferedAmount ?? 0;
      const ready = this.drainWaiters.filter((w) => w.low >= queued);
      this.drainWaiters = this.drainWaiters.filter((w) => w.low < queued);
      for (const waiter of ready) waiter.resolve(true);
      if (this.drainWaiters.length > 0) this.armDrainEvent(channel);
    };
  }

  private releaseDrainWaiters(): void {
    const waiting = this.drainWaiters;
    this.drainWaiters = [];
    for (const waiter of waiting) waiter.resolve(false);
  }

  /**
   * Adds a media track. A transceiver of the same kind left idle by
   * `removeTrack` is used again, so repeated calls do not grow the offer by
   * an m-line each.
   */
  addTrack(track: RtcTrack, ...streams: RtcStream[]): RtcSender {
    const idle = this.pc
      .getTransceivers()
      .find(
        (t) =>
          t.receiver.track.kind === track.kind &&
          t.sender.track === null &&
          !this.pendingTracks.has(t.sender) &&
          t.mid !== null &&
          t.direction !== 'stopped' &&
          t.currentDirection !== 'stopped',
      );
    if (!idle) return this.pc.addTrack(track, ...streams);
    const sender = idle.sender;
    this.pendingTracks.set(sender, track);
    idle.direction = idle.direction === 'inactive' || idle.direction === 'sendonly' ? 'sendonly' : 'sendrecv';
    sender.setStreams?.(...streams);
    sender
      .replaceTrack(track)
      .catch((error: unknown) => this.options.log.warn(`replaceTrack failed for ${this.tag}:`, error))
      .finally(() => this.pendingTracks.delete(sender));
    return sender;
  }

  /** Stops sending a track; its transceiver stays for a later `addTrack` of the same kind. */
  removeTrack(sender: RtcSender): void {
    this.pendingTracks.delete(sender);
    try {
      this.pc.removeTrack(sender);
    } catch (error) {
      this.options.log.warn(`removeTrack failed for ${this.tag}:`, error);
    }
  }

  /**
   * Puts another track (or none) on a sender of this link. The sender's
   * m-line and direction stay as negotiated, so nothing is renegotiated.
   */
  replaceTrack(sender: RtcSender, track: RtcTrack | null): Promise<void> {
    this.pendingTracks.delete(sender);
    return sender.replaceTrack(track);
  }

  /**
   * Makes a fresh offer after media changes; starts no timer. One offer is in
   * flight at a time: while an earlier offer waits for its answer, the next
   * renegotiation waits too (up to `ANSWER_WAIT_MS`), and every request made
   * meanwhile is served by that one offer.
   */
  renegotiate(): Promise<void> {
    if (this.nextRenegotiation) return this.nextRenegotiation;
    const next = this.renegotiations
      .then(() => this.untilAnswered())
      .then(() => {
        this.nextRenegotiation = null;
        return this.enqueue(() => this.makeAndSendOffer({}));
      });
    this.nextRenegotiation = next;
    this.renegotiations = next.catch(() => undefined);
    return next;
  }

  /**
   * Closes the link: clears the ICE timer, closes the channel and the peer
   * connection, and reports `onClose` with the reason (or the one recorded
   * earlier). Only the first call does anything.
   */
  close(reason?: CloseReason): void {
    if (this.closed) return;
    this.closed = true;
    if (reason) this.reason = reason;
    this.clearIceTimer();
    this.clearDownTimer();
    this.offerGatheringEnded();
    this.answerApplied();
    if (this.channel) {
      detach(this.channel);
      this.channel.close();
    }
    this.pc.onicecandidate = null;
    this.pc.oniceconnectionstatechange = null;
    this.pc.ondatachannel = null;
    this.pc.ontrack = null;
    this.pc.onicecandidateerror = null;
    this.pc.close();
    this.releaseDrainWaiters();
    this.options.handlers.onClose?.(this, this.reason);
  }

  // ----- steps -----

  private enqueue<T>(step: () => Promise<T>): Promise<T> {
    const run = this.queue.then(() => (this.closed ? (undefined as T) : step()));
    this.queue = run.catch(() => undefined);
    return run;
  }

  private signal(payload: PeerSignal): void {
    if (!this.closed) this.options.sendSignal(payload);
  }

  private async makeAndSendOffer(offerOptions: RTCOfferOptions): Promise<void> {
    const offer = await this.pc.createOffer(offerOptions);
    // Only a link that never opened gathers afresh for every offer it makes.
    if (!this.opened) this.offerGatheringDone = false;
    await this.pc.setLocalDescription(offer);
    this.awaitingAnswer = true;
    this.signal({ type: 'offer', sdp: offer.sdp ?? '' });
  }

  /** Our outstanding offer is settled (answered, rolled back, or the link closed). */
  private answerApplied(): void {
    this.awaitingAnswer = false;
    for (const wake of this.answerWaiters.splice(0)) wake();
  }

  /** Resolves once no offer of ours waits for its answer, or after `ANSWER_WAIT_MS`. */
  private untilAnswered(): Promise<void> {
    if (!this.awaitingAnswer || this.closed) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = this.options.timers.setTimeout(() => {
        const at = this.answerWaiters.indexOf(wake);
        if (at >= 0) this.answerWaiters.splice(at, 1);
        this.options.log.warn(`no answer from ${this.tag} to our last offer — renegotiating anyway`);
        resolve();
      }, ANSWER_WAIT_MS);
      const wake = () => {
        this.options.timers.clearTimeout(timer);
        resolve();
      };
      this.answerWaiters.push(wake);
    });
  }

  private async applyOffer(sdp: string): Promise<void> {
    const offered = sha256Fingerprint(sdp);
    if (this.hasOpenChannel()) {
      const current = this.remoteFingerprint();
      if (current !== null && !sameFingerprint(offered, current)) {
        this.ignoringOffer = true;
        this.options.log.warn(
          `offer from ${this.tag} ignored — its DTLS fingerprint differs from the open link's (another device of that peer?)`,
        );
        return;
      }
    }
    if (this.pc.signalingState === 'have-local-offer') {
      if (!this.isPolite(offered)) {
        this.ignoringOffer = true;
        this.options.log.info(`offer collision with ${this.tag} — keeping our offer`);
        return;
      }
      this.options.log.info(`offer collision with ${this.tag} — taking theirs`);
      await this.untilOfferGathered();
      // Our offer is rolled back; a channel made for it and never announced would
      // open beside the peer's once the transport is up.
      if (this.channel && this.channelIsOwn && this.channel.readyState === 'connecting') {
        const dropped = this.channel;
        this.channel = null;
        detach(dropped);
        dropped.close();
      }
    }
    this.ignoringOffer = false;
    // Applying a remote offer over our own outstanding one rolls ours back.
    await this.pc.setRemoteDescription({ type: 'offer', sdp });
    this.answerApplied();
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    this.signal({ type: 'answer', sdp: answer.sdp ?? '' });
    this.startIceTimer();
  }

  private offerGatheringEnded(): void {
    this.offerGatheringDone = true;
    for (const wake of this.offerGatheringWaiters.splice(0)) wake();
  }

  /** Resolves once our outstanding offer finished gathering, or after a bounded wait. */
  private untilOfferGathered(): Promise<void> {
    if (this.offerGatheringDone) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = this.options.timers.setTimeout(() => this.offerGatheringEnded(), ROLLBACK_GATHERING_WAIT_MS);
      this.offerGatheringWaiters.push(() => {
        this.options.timers.clearTimeout(timer);
        resolve();
      });
    });
  }

  /**
   * Whether we give way when our offer meets the peer's. Different peers:
   * the lower id is polite. Our own other device: the lower DTLS fingerprint.
   */
  private isPolite(offeredFingerprint: string | null): boolean {
    if (this.peerId !== this.options.localPeerId) return this.options.localPeerId < this.peerId;
    const own = this.localFingerprint()?.toUpperCase() ?? null;
    const theirs = offeredFingerprint?.toUpperCase() ?? null;
    if (own === null || theirs === null || own === theirs) return false;
    return own < theirs;
  }

  /** Whether this side's channel wins when both sides announced one. */
  private isHigherSide(): boolean {
    if (this.peerId !== this.options.localPeerId) return this.options.localPeerId > this.peerId;
    const own = this.localFingerprint()?.toUpperCase() ?? '';
    const theirs = this.remoteFingerprint()?.toUpperCase() ?? '';
    return own > theirs;
  }

  /**
   * Says once per server and error why a STUN or TURN server gave us no
   * candidate (a TURN server refusing our credentials answers 401): a link
   * that then fails or times out has its cause in the log.
   */
  private onServerError(event: RTCPeerConnectionIceErrorEvent): void {
    if (this.closed) return;
    const key = `${event.url} ${event.errorCode}`;
    if (this.serverErrors.has(key)) return;
    this.serverErrors.add(key);
    const text = event.errorText ? ` ${event.errorText}` : '';
    this.options.log.warn(`ICE server ${event.url} failed for ${this.tag}: ${event.errorCode}${text}`);
  }

  private onIceState(state: RTCIceConnectionState): void {
    if (this.closed) return;
    this.options.log.debug(`ICE ${state} for ${this.tag}`);
    if (state === 'connected' || state === 'completed') {
      this.clearIceTimer();
      this.restarts = 0;
      this.reason = undefined;
      this.recovered();
    } else if (state === 'disconnected') {
      this.startDownTimer(state);
      // The limit holds here too: a path that keeps dropping would otherwise restart for ever.
      if (this.restarts < MAX_ICE_RESTARTS) this.restartIce();
      else this.options.log.info(`ICE disconnected for ${this.tag} — no restart left, waiting for it to recover or fail`);
    } else if (state === 'failed') {
      this.startDownTimer(state);
      if (this.restarts < MAX_ICE_RESTARTS) {
        this.restartIce();
      } else {
        this.options.log.warn(`ICE restart exhausted for ${this.tag} — closing`);
        this.close('ice-failed');
      }
    }
  }

  /** Counts from the first moment ICE left connected; a later disconnected or failed does not restart the count. */
  private startDownTimer(state: RTCIceConnectionState): void {
    if (this.downTimer !== null || this.down) return;
    this.downTimer = this.options.timers.setTimeout(() => {
      this.downTimer = null;
      if (this.closed || !this.hasOpenChannel()) return;
      this.down = true;
      this.options.log.warn(`link to ${this.tag} is down — ICE ${state} for ${LINK_DOWN_AFTER_MS / 1000} s`);
      this.options.handlers.onDown?.(this);
    }, LINK_DOWN_AFTER_MS);
  }

  private clearDownTimer(): void {
    if (this.downTimer === null) return;
    this.options.timers.clearTimeout(this.downTimer);
    this.downTimer = null;
  }

  private recovered(): void {
    this.clearDownTimer();
    if (!this.down) return;
    this.down = false;
    this.options.log.info(`link to ${this.tag} is up again`);
    this.options.handlers.onUp?.(this);
  }

  private restartIce(): void {
    this.restarts += 1;
    this.options.log.info(`ICE restart attempt ${this.restarts}/${MAX_ICE_RESTARTS} for ${this.tag}`);
    this.enqueue(async () => {
      await this.makeAndSendOffer({ iceRestart: true });
      this.startIceTimer();
    }).catch((error: unknown) => {
      this.options.log.warn(`ICE restart failed for ${this.tag}:`, error);
      this.close('ice-failed');
    });
  }

  /**
   * (Re)starts the ICE timer. A link that never opened keeps the timer its
   * first offer or answer started: ICE restarts and later offers do not push
   * its end back, so a link that cannot open fails within the time-out.
   */
  private startIceTimer(): void {
    if (this.closed) return;
    if (this.iceTimer !== null && !this.opened) return;
    this.clearIceTimer();
    this.iceTimer = this.options.timers.setTimeout(() => {
      this.iceTimer = null;
      if (this.hasOpenChannel() || this.closed) return;
      this.options.log.warn(`ICE timeout for ${this.tag} — closing`);
      this.close('ice-timeout');
    }, ICE_TIMEOUT_MS);
  }

  private clearIceTimer(): void {
    if (this.iceTimer === null) return;
    this.options.timers.clearTimeout(this.iceTimer);
    this.iceTimer = null;
  }

  private onRemoteChannel(channel: RtcDataChannel): void {
    if (this.closed) {
      channel.close();
      return;
    }
    if (channel.label !== DATA_CHANNEL_LABEL) {
      this.options.log.debug(`channel "${channel.label}" from ${this.tag} closed — only "data" is used`);
      channel.close();
      return;
    }
    const current = this.channel;
    if (isUsable(current) && current !== channel) {
      // Both sides made a channel; both keep the one the higher side made.
      if (this.channelIsOwn && this.isHigherSide()) {
        this.options.log.debug(`second data channel from ${this.tag} closed`);
        channel.close();
        return;
      }
      detach(current);
      current.close();
    }
    this.useChannel(channel, false);
  }

  private useChannel(channel: RtcDataChannel, own: boolean): void {
    this.channel = channel;
    this.channelIsOwn = own;
    channel.onopen = () => {
      this.clearIceTimer();
      if (this.opened || this.closed) return;
      this.opened = true;
      this.options.handlers.onOpen?.(this);
    };
    channel.onclose = () => this.close();
    channel.onerror = (event) => {
      this.options.log.warn(`data channel error for ${this.tag}:`, event?.error?.message ?? 'unknown error');
      this.reason ??= 'datachannel-error';
    };
    channel.onmessage = (event) => {
      if (this.closed) return;
      // What arrives crossed the path just now: the link is up, though ICE may say so a moment later
      // (the answer to this message must not be dropped as if the link were still down).
      if (this.down) this.recovered();
      this.options.handlers.onMessage?.(this, event.data);
    };
    // A channel announced after the transport is up may already be open.
    if (channel.readyState === 'open') channel.onopen({} as Event);
  }
}
