/**
 * An in-process stand-in for `RTCPeerConnection`, for unit tests of peer
 * links and of whole sessions. Every peer connection made by one
 * `FakeRtcNetwork` can reach every other one: two of them connect when the
 * descriptions they applied match each other (one offer, one answer, both
 * stable) and each has added an ICE candidate of the other's current
 * credentials. Then ICE goes "checking" and "connected", the SCTP transport
 * appears with `maxMessageSize`, and the data channels created on either side
 * are announced to the other and open. Messages cross in a microtask.
 *
 * What the fake copies from Chromium because links depend on it:
 * - operations of one connection run one after another, in call order;
 * - an offer applied while the connection has its own offer outstanding
 *   rolls that offer back implicitly; an answer in "stable" is refused;
 * - an answer keeps the transport of the offer it answers, and its candidates
 *   carry their ICE user fragment (`ufrag`); a candidate whose fragment is not
 *   the remote description's, or that comes before any remote description,
 *   is refused;
 * - `addTrack` reuses a transceiver only if its sender never sent, so a track
 *   removed and added again makes a new m-line unless the caller reuses one;
 * - a remote offer's new section takes a transceiver of its kind that
 *   `addTrack` made before and that has no section yet;
 * - a data channel refuses texts over the SCTP `maxMessageSize` by throwing;
 * - `close()` closes the local channels without events, and the remote side
 *   sees its channels close.
 * Tests drive the rest: `setIceState`, `network.setReachable`, a channel's
 * `fail`, and `network.autoConnect`.
 */
import type {
  PeerConnectionFactory,
  RtcDataChannel,
  RtcPeerConnection,
  RtcSender,
  RtcSessionDescription,
  RtcStream,
  RtcTrack,
  RtcTransceiver,
} from '../net/peer/rtc';
import { utf8Length } from '../net/peer/rtc';

/** The largest message Chromium's SCTP transport takes. */
export const CHROMIUM_MAX_MESSAGE_SIZE = 262_144;

type SectionKind = 'application' | 'audio' | 'video';

interface Section {
  kind: SectionKind;
  mid: string;
  direction: RTCRtpTransceiverDirection;
}

interface ParsedSdp {
  pcId: string | null;
  ufrag: string | null;
  fingerprint: string | null;
  setup: string | null;
  sections: Section[];
}

function parseSdp(sdp: string): ParsedSdp {
  const parsed: ParsedSdp = { pcId: null, ufrag: null, fingerprint: null, setup: null, sections: [] };
  let current: Section | null = null;
  for (const raw of sdp.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('m=')) {
      const kind = line.slice(2).split(' ')[0] as SectionKind;
      current = { kind, mid: '', direction: 'sendrecv' };
      parsed.sections.push(current);
    } else if (line.startsWith('a=x-fake-pc:')) parsed.pcId = line.slice('a=x-fake-pc:'.length);
    else if (line.startsWith('a=ice-ufrag:')) parsed.ufrag = line.slice('a=ice-ufrag:'.length);
    else if (line.startsWith('a=setup:')) parsed.setup = line.slice('a=setup:'.length);
    else if (line.startsWith('a=fingerprint:sha-256 ')) parsed.fingerprint = line.slice('a=fingerprint:sha-256 '.length);
    else if (current && line.startsWith('a=mid:')) current.mid = line.slice('a=mid:'.length);
    else if (current && /^a=(sendrecv|sendonly|recvonly|inactive)$/.test(line)) {
      current.direction = line.slice(2) as RTCRtpTransceiverDirection;
    }
  }
  return parsed;
}

/** Runs the callback in a later task (not a microtask), like the platform's events. */
function later(callback: () => void): void {
  if (typeof setImmediate === 'function') setImmediate(callback);
  else setTimeout(callback, 0);
}

function domError(name: string, message: string): Error {
  const error = new Error(message);
  error.name = name;
  return error;
}

/** Waits until every queued microtask and short chain of them has run. */
export async function settle(rounds = 12): Promise<void> {
  for (let i = 0; i < rounds; i += 1) {
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
}

export class FakeTrack implements RtcTrack {
  private static next = 0;
  readonly id: string;
  constructor(readonly kind: 'audio' | 'video') {
    FakeTrack.next += 1;
    this.id = `${kind}-track-${FakeTrack.next}`;
  }
}

export class FakeSender implements RtcSender {
  track: RtcTrack | null = null;
  streams: RtcStream[] = [];
  async replaceTrack(track: RtcTrack | null): Promise<void> {
    this.track = track;
  }
  setStreams(...streams: RtcStream[]): void {
    this.streams = streams;
  }
}

export class FakeTransceiver implements RtcTransceiver {
  readonly sender = new FakeSender();
  readonly receiver: { readonly track: RtcTrack };
  currentDirection: RTCRtpTransceiverDirection | null = null;
  mid: string | null = null;
  /** Set once a negotiated direction included sending; such a sender is never reused by `addTrack`. */
  hasSent = false;
  receiving = false;
  constructor(
    readonly kind: 'audio' | 'video',
    public direction: RTCRtpTransceiverDirection,
  ) {
    this.receiver = { track: new FakeTrack(kind) };
  }
}

export class FakeDataChannel implements RtcDataChannel {
  readyState: RTCDataChannelState = 'connecting';
  onopen: ((event: Event) => void) | null = null;
  onclose: ((event: Event) => void) | null = null;
  onerror: ((event: RTCErrorEvent) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  counterpart: FakeDataChannel | null = null;
  /** Every text this side sent, in order. */
  readonly sent: string[] = [];
  /** The next `send` throws this error (one time). */
  failNextSend: Error | null = null;

  constructor(
    readonly owner: FakePeerConnection,
    readonly label: string,
    readonly options: RTCDataChannelInit,
    readonly announcedByRemote: boolean,
  ) {}

  send(data: string): void {
    if (this.readyState !== 'open') {
      throw domError('InvalidStateError', `RTCDataChannel.readyState is not 'open'`);
    }
    if (this.failNextSend) {
      const error = this.failNextSend;
      this.failNextSend = null;
      throw error;
    }
    const limit = this.owner.sctp?.maxMessageSize ?? Infinity;
    if (utf8Length(data) > limit) throw new TypeError('Message too large');
    this.sent.push(data);
    const target = this.counterpart;
    queueMicrotask(() => {
      if (target?.readyState === 'open') target.onmessage?.({ data } as MessageEvent);
    });
  }

  close(): void {
    if (this.readyState === 'closing' || this.readyState === 'closed') return;
    const wasOpen = this.readyState === 'open';
    this.readyState = 'closing';
    queueMicrotask(() => {
      this.finishClose();
      if (wasOpen) this.counterpart?.finishClose();
    });
  }

  /** Fires the channel's error event, as a failed SCTP stream would. */
  fail(): void {
    this.onerror?.({ error: domError('OperationError', 'data channel failure') } as unknown as RTCErrorEvent);
  }

  /** Closes this side without events (the owning connection closed). */
  silentlyClose(): void {
    this.readyState = 'closed';
  }

  finishClose(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.onclose?.({} as Event);
  }

  open(): void {
    if (this.readyState !== 'connecting') return;
    this.readyState = 'open';
    this.onopen?.({} as Event);
  }
}

export interface FakePeerConnectionOptions {
  /** The sha-256 DTLS fingerprint written into this connection's descriptions. */
  fingerprint?: string;
}

let fingerprintCounter = 0;

/** A fingerprint in Chromium's form: 32 upper-case hex pairs joined by colons. */
export function makeFingerprint(seed?: number): string {
  fingerprintCounter += 1;
  const base = seed ?? fingerprintCounter * 7919;
  const pairs: string[] = [];
  for (let i = 0; i < 32; i += 1) {
    pairs.push(((base * (i + 13) + i * 31) % 256).toString(16).toUpperCase().padStart(2, '0'));
  }
  return pairs.join(':');
}

export class FakePeerConnection implements RtcPeerConnection {
  readonly id: string;
  readonly fingerprint: string;
  signalingState: RTCSignalingState = 'stable';
  iceConnectionState: RTCIceConnectionState = 'new';
  connectionState: RTCPeerConnectionState = 'new';
  localDescription: RtcSessionDescription | null = null;
  remoteDescription: RtcSessionDescription | null = null;
  sctp: { maxMessageSize: number } | null = null;
  onicecandidate: ((event: RTCPeerConnectionIceEvent) => void) | null = null;
  oniceconnectionstatechange: ((event: Event) => void) | null = null;
  ondatachannel: ((event: RTCDataChannelEvent) => void) | null = null;
  ontrack: ((event: RTCTrackEvent) => void) | null = null;

  readonly channels: FakeDataChannel[] = [];
  readonly transceivers: FakeTransceiver[] = [];
  /** Every offer and answer this connection produced, in order. */
  readonly createdDescriptions: RtcSessionDescription[] = [];
  /** Candidates applied with `addIceCandidate`, and the ones refused. */
  readonly addedCandidates: RTCIceCandidateInit[] = [];
  readonly refusedCandidates: RTCIceCandidateInit[] = [];
  closed = false;

  private chain: Promise<unknown> = Promise.resolve();
  private stableLocal: RtcSessionDescription | null = null;
  private stableRemote: RtcSessionDescription | null = null;
  private currentUfrag: string | null = null;
  private pendingUfrag: string | null = null;
  private ufragCounter = 0;
  private readonly remoteUfragsWithCandidates = new Set<string>();
  private appMid: string | null = null;
  private midCounter = 0;
  private sdpVersion = 0;
  /** The pair of ufrags ICE is connected with, or null. */
  connectedKey: string | null = null;
  /** The fingerprint of the remote side whose transport is established. */
  private transportRemoteFingerprint: string | null = null;

  constructor(
    readonly network: FakeRtcNetwork,
    readonly config: RTCConfiguration,
    options: FakePeerConnectionOptions = {},
  ) {
    this.id = network.nextId();
    this.fingerprint = options.fingerprint ?? makeFingerprint();
  }

  // ----- platform operations -----

  createDataChannel(label: string, options: RTCDataChannelInit = {}): RtcDataChannel {
    if (this.closed) throw domError('InvalidStateError', 'The RTCPeerConnection is closed');
    const channel = new FakeDataChannel(this, label, options, false);
    this.channels.push(channel);
    if (this.sctp) queueMicrotask(() => this.network.openChannels(this));
    return channel;
  }

  createOffer(options: RTCOfferOptions = {}): Promise<RTCSessionDescriptionInit> {
    return this.enqueue(() => {
      if (this.signalingState === 'have-remote-offer') {
        throw domError('InvalidStateError', 'Cannot create an offer in state have-remote-offer');
      }
      // A new offer keeps the ICE credentials in use (or pending) unless a restart is asked for.
      const kept = this.pendingUfrag ?? this.currentUfrag;
      const ufrag = options.iceRestart === true || kept === null ? this.newUfrag() : kept;
      const sections: Section[] = [];
      if (this.channels.length > 0 || this.appMid !== null) {
        this.appMid ??= this.newMid();
        sections.push({ kind: 'application', mid: this.appMid, direction: 'sendrecv' });
      }
      for (const t of this.transceivers) {
        t.mid ??= this.newMid();
        sections.push({ kind: t.kind, mid: t.mid, direction: t.direction });
      }
      return this.describe('offer', ufrag, 'actpass', sections);
    });
  }

  createAnswer(): Promise<RTCSessionDescriptionInit> {
    return this.enqueue(() => {
      if (this.signalingState !== 'have-remote-offer' || !this.remoteDescription) {
        throw domError('InvalidStateError', `Cannot create an answer in state ${this.signalingState}`);
      }
      const offer = parseSdp(this.remoteDescription.sdp);
      const previousRemoteUfrag = this.stableRemote ? parseSdp(this.stableRemote.sdp).ufrag : null;
      const restart = this.currentUfrag === null || offer.ufrag !== previousRemoteUfrag;
      const ufrag = restart ? this.newUfrag() : (this.currentUfrag as string);
      const sections = offer.sections.map((s): Section => {
        if (s.kind === 'application') return { ...s };
        const own = this.transceivers.find((t) => t.mid === s.mid);
        return { kind: s.kind, mid: s.mid, direction: own?.direction ?? 'recvonly' };
      });
      return this.describe('answer', ufrag, 'active', sections);
    });
  }

  setLocalDescription(description?: RTCLocalSessionDescriptionInit): Promise<void> {
    return this.enqueue(() => {
      if (!description || !description.type) throw domError('OperationError', 'the fake needs an explicit description');
      const { type } = description;
      if (type === 'rollback') {
        if (this.signalingState !== 'have-local-offer') {
          throw domError('InvalidStateError', `Cannot roll back in state ${this.signalingState}`);
        }
        this.rollback();
        return;
      }
      const sdp = description.sdp ?? '';
      const parsed = parseSdp(sdp);
      if (type === 'offer') {
        if (this.signalingState !== 'stable' && this.signalingState !== 'have-local-offer') {
          throw domError('InvalidStateError', `Cannot set a local offer in state ${this.signalingState}`);
        }
        this.localDescription = { type, sdp };
        this.signalingState = 'have-local-offer';
        this.startUsingUfrag(parsed.ufrag);
        return;
      }
      if (type === 'answer' || type === 'pranswer') {
        if (this.signalingState !== 'have-remote-offer') {
          throw domError('InvalidStateError', `Cannot set a local answer in state ${this.signalingState}`);
        }
        this.localDescription = { type: 'answer', sdp };
        this.signalingState = 'stable';
        this.startUsingUfrag(parsed.ufrag);
        this.completeNegotiation();
        return;
      }
      throw domError('TypeError', `unknown description type ${String(type)}`);
    });
  }

  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    return this.enqueue(() => {
      const sdp = description.sdp ?? '';
      const parsed = parseSdp(sdp);
      if (parsed.pcId === null || parsed.ufrag === null) {
        throw domError('OperationError', 'Failed to parse SessionDescription');
      }
      if (this.transportRemoteFingerprint !== null && parsed.fingerprint !== this.transportRemoteFingerprint) {
        throw domError('InvalidAccessError', 'Failed to set remote description: DTLS fingerprint changed');
      }
      if (description.type === 'offer') {
        if (this.signalingState === 'have-local-offer') this.rollback();
        if (this.signalingState !== 'stable' && this.signalingState !== 'have-remote-offer') {
          throw domError('InvalidStateError', `Cannot set a remote offer in state ${this.signalingState}`);
        }
        this.remoteDescription = { type: 'offer', sdp };
        this.signalingState = 'have-remote-offer';
        this.adoptRemoteSections(parsed.sections);
        return;
      }
      if (description.type === 'answer') {
        if (this.signalingState !== 'have-local-offer') {
          throw domError('InvalidStateError', `Failed to set remote answer sdp: Called in wrong state: ${this.signalingState}`);
        }
        this.remoteDescription = { type: 'answer', sdp };
        this.signalingState = 'stable';
        this.adoptRemoteSections(parsed.sections);
        this.completeNegotiation();
        return;
      }
      throw domError('InvalidStateError', `unsupported remote description ${String(description.type)}`);
    });
  }

  addIceCandidate(candidate?: RTCIceCandidateInit): Promise<void> {
    return this.enqueue(() => {
      const init = candidate ?? {};
      if (!this.remoteDescription) {
        this.refusedCandidates.push(init);
        throw domError('InvalidStateError', 'The remote description was null');
      }
      const ufrag = /\bufrag (\S+)/.exec(init.candidate ?? '')?.[1];
      if (ufrag !== parseSdp(this.remoteDescription.sdp).ufrag) {
        this.refusedCandidates.push(init);
        throw domError('OperationError', 'Error processing ICE candidate');
      }
      this.addedCandidates.push(init);
      this.remoteUfragsWithCandidates.add(ufrag);
      queueMicrotask(() => this.network.tryConnect(this));
    });
  }

  addTrack(track: RtcTrack, ...streams: RtcStream[]): RtcSender {
    if (this.closed) throw domError('InvalidStateError', 'The RTCPeerConnection is closed');
    if (this.transceivers.some((t) => t.sender.track === track)) {
      throw domError('InvalidAccessError', 'A sender already exists for the track');
    }
    const kind = track.kind as 'audio' | 'video';
    // The standard's reuse rule: only a transceiver whose sender never sent.
    let transceiver = this.transceivers.find(
      (t) => t.kind === kind && t.sender.track === null && !t.hasSent,
    );
    if (transceiver) {
      transceiver.direction = transceiver.direction === 'recvonly' ? 'sendrecv' : 'sendonly';
    } else {
      transceiver = new FakeTransceiver(kind, 'sendrecv');
      this.transceivers.push(transceiver);
    }
    transceiver.sender.track = track;
    transceiver.sender.streams = streams;
    return transceiver.sender;
  }

  removeTrack(sender: RtcSender): void {
    if (this.closed) throw domError('InvalidStateError', 'The RTCPeerConnection is closed');
    const transceiver = this.transceivers.find((t) => t.sender === sender);
    if (!transceiver || transceiver.sender.track === null) return;
    transceiver.sender.track = null;
    if (transceiver.direction === 'sendrecv') transceiver.direction = 'recvonly';
    else if (transceiver.direction === 'sendonly') transceiver.direction = 'inactive';
  }

  getTransceivers(): RtcTransceiver[] {
    return [...this.transceivers];
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.signalingState = 'closed';
    this.iceConnectionState = 'closed';
    this.connectionState = 'closed';
    this.connectedKey = null;
    for (const channel of this.channels) {
      const remote = channel.counterpart;
      const wasOpen = channel.readyState === 'open';
      channel.silentlyClose();
      if (wasOpen && remote) queueMicrotask(() => remote.finishClose());
    }
  }

  // ----- test controls -----

  /** Moves ICE to a state and fires the change event, as the platform would. */
  setIceState(state: RTCIceConnectionState): void {
    if (this.closed) return;
    this.iceConnectionState = state;
    const mapped: Record<RTCIceConnectionState, RTCPeerConnectionState> = {
      new: 'new',
      checking: 'connecting',
      connected: 'connected',
      completed: 'connected',
      disconnected: 'disconnected',
      failed: 'failed',
      closed: 'closed',
    };
    this.connectionState = mapped[state];
    if (state !== 'connected' && state !== 'completed') this.connectedKey = null;
    this.oniceconnectionstatechange?.({} as Event);
  }

  /** The channel this side holds for a label (the newest one). */
  channel(label = 'data'): FakeDataChannel | undefined {
    return [...this.channels].reverse().find((c) => c.label === label);
  }

  /** m-lines of the latest description this connection produced. */
  mLineCount(): number {
    const last = this.createdDescriptions.at(-1);
    return last ? parseSdp(last.sdp).sections.length : 0;
  }

  // ----- internals used by the network -----

  remotePcId(): string | null {
    return this.remoteDescription ? parseSdp(this.remoteDescription.sdp).pcId : null;
  }

  remoteUfrag(): string | null {
    return this.remoteDescription ? parseSdp(this.remoteDescription.sdp).ufrag : null;
  }

  localUfrag(): string | null {
    return this.currentUfrag;
  }

  hasCandidatesFor(ufrag: string | null): boolean {
    return ufrag !== null && this.remoteUfragsWithCandidates.has(ufrag);
  }

  hasApplicationSection(): boolean {
    return this.appMid !== null;
  }

  markConnected(key: string, remoteFingerprint: string | null, maxMessageSize: number): void {
    this.connectedKey = key;
    this.transportRemoteFingerprint ??= remoteFingerprint;
    if (this.appMid !== null) this.sctp ??= { maxMessageSize };
    this.setIceState('checking');
    this.setIceState('connected');
    this.connectedKey = key;
  }

  private enqueue<T>(step: () => T): Promise<T> {
    const run = this.chain.then(() => {
      if (this.closed) throw domError('InvalidStateError', 'The RTCPeerConnection is closed');
      return step();
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  private describe(
    type: 'offer' | 'answer',
    ufrag: string,
    setup: string,
    sections: Section[],
  ): RTCSessionDescriptionInit {
    this.sdpVersion += 1;
    const lines = [
      'v=0',
      `o=- ${this.id.replace(/\D/g, '') || '1'} ${this.sdpVersion} IN IP4 127.0.0.1`,
      's=-',
      't=0 0',
      `a=x-fake-pc:${this.id}`,
      `a=ice-ufrag:${ufrag}`,
      `a=setup:${setup}`,
      `a=fingerprint:sha-256 ${this.fingerprint}`,
    ];
    for (const section of sections) {
      if (section.kind === 'application') {
        lines.push('m=application 9 UDP/DTLS/SCTP webrtc-datachannel', `a=mid:${section.mid}`, 'a=sctp-port:5000');
      } else {
        lines.push(`m=${section.kind} 9 UDP/TLS/RTP/SAVPF 96 97 98`, `a=mid:${section.mid}`, `a=${section.direction}`);
        // Media sections are long in real descriptions; this keeps sizes in proportion.
        for (let pt = 96; pt < 120; pt += 1) lines.push(`a=rtpmap:${pt} codec${pt}/90000`);
      }
    }
    const description = { type, sdp: `${lines.join('\r\n')}\r\n` };
    this.createdDescriptions.push(description);
    return description;
  }

  private newUfrag(): string {
    this.ufragCounter += 1;
    return `${this.id}u${this.ufragCounter}`;
  }

  private newMid(): string {
    const mid = String(this.midCounter);
    this.midCounter += 1;
    return mid;
  }

  private startUsingUfrag(ufrag: string | null): void {
    if (ufrag === null || ufrag === this.currentUfrag || ufrag === this.pendingUfrag) return;
    this.pendingUfrag = ufrag;
    if (this.network.gatheringHeld) this.network.heldGathering.push(() => this.emitCandidates(ufrag));
    else this.emitCandidates(ufrag);
  }

  private emitCandidates(ufrag: string): void {
    // Gathering reports candidates in tasks of their own, after the
    // description's promise has settled.
    later(() => {
      if (this.closed || (this.pendingUfrag !== ufrag && this.currentUfrag !== ufrag)) return;
      for (const port of [50001, 50002]) {
        const candidate = {
          candidate: `candidate:${port} 1 udp 2122260223 127.0.0.1 ${port} typ host generation 0 ufrag ${ufrag} network-id 1`,
          sdpMid: this.appMid ?? this.transceivers[0]?.mid ?? '0',
          sdpMLineIndex: 0,
        };
        this.onicecandidate?.({ candidate } as unknown as RTCPeerConnectionIceEvent);
      }
      this.onicecandidate?.({ candidate: null } as unknown as RTCPeerConnectionIceEvent);
    });
  }

  private rollback(): void {
    this.localDescription = this.stableLocal;
    this.remoteDescription = this.stableRemote;
    this.signalingState = 'stable';
    this.pendingUfrag = null;
  }

  private adoptRemoteSections(sections: Section[]): void {
    for (const section of sections) {
      const mid = Number(section.mid);
      if (Number.isInteger(mid) && mid >= this.midCounter) this.midCounter = mid + 1;
      if (section.kind === 'application') {
        this.appMid ??= section.mid;
        continue;
      }
      let transceiver = this.transceivers.find((t) => t.mid === section.mid);
      // A remote offer's new section that we may send on takes a transceiver of its kind that
      // `addTrack` made and no section has yet, as the platform does.
      if (!transceiver && this.signalingState === 'have-remote-offer' && (section.direction === 'sendrecv' || section.direction === 'recvonly')) {
        transceiver = this.transceivers.find((t) => t.kind === section.kind && t.mid === null);
        if (transceiver) transceiver.mid = section.mid;
      }
      if (!transceiver) {
        transceiver = new FakeTransceiver(section.kind, 'recvonly');
        transceiver.mid = section.mid;
        this.transceivers.push(transceiver);
      }
      const sending = section.direction === 'sendrecv' || section.direction === 'sendonly';
      if (sending && !transceiver.receiving) {
        transceiver.receiving = true;
        const event = { track: transceiver.receiver.track, streams: [], transceiver };
        queueMicrotask(() => this.ontrack?.(event as unknown as RTCTrackEvent));
      } else if (!sending) {
        transceiver.receiving = false;
      }
    }
  }

  private completeNegotiation(): void {
    this.stableLocal = this.localDescription;
    this.stableRemote = this.remoteDescription;
    if (this.pendingUfrag !== null) {
      this.currentUfrag = this.pendingUfrag;
      this.pendingUfrag = null;
    }
    const local = parseSdp(this.localDescription?.sdp ?? '');
    for (const section of local.sections) {
      if (section.kind === 'application') this.appMid ??= section.mid;
    }
    for (const t of this.transceivers) {
      t.currentDirection = t.direction;
      if (t.direction === 'sendrecv' || t.direction === 'sendonly') t.hasSent = true;
    }
    queueMicrotask(() => this.network.tryConnect(this));
  }
}

/**
 * The shared medium of a set of fake connections. `createPeerConnection`
 * fits the links' factory; `factory({ fingerprint })` gives one whose
 * connections carry a chosen DTLS fingerprint (two devices of one user have
 * different ones).
 */
export class FakeRtcNetwork {
  readonly connections: FakePeerConnection[] = [];
  /** When false, matching connections wait until `connectAll()` is called. */
  autoConnect = true;
  maxMessageSize = CHROMIUM_MAX_MESSAGE_SIZE;
  /** While true, gathering reports nothing until `releaseGathering()`. */
  gatheringHeld = false;
  readonly heldGathering: Array<() => void> = [];
  private reachable = true;
  private counter = 0;

  readonly createPeerConnection: PeerConnectionFactory = (config) => this.make(config, {});

  factory(options: FakePeerConnectionOptions = {}): PeerConnectionFactory {
    return (config) => this.make(config, options);
  }

  nextId(): string {
    this.counter += 1;
    return `pc${this.counter}`;
  }

  /** Cuts or restores the network: cutting moves every connected pair to "disconnected". */
  setReachable(reachable: boolean): void {
    this.reachable = reachable;
    if (!reachable) {
      for (const pc of this.connections) {
        if (!pc.closed && pc.connectedKey !== null) pc.setIceState('disconnected');
      }
    } else {
      this.connectAll();
    }
  }

  /** Lets the held gatherings report their candidates and their end. */
  releaseGathering(): void {
    this.gatheringHeld = false;
    for (const gather of this.heldGathering.splice(0)) gather();
  }

  /** Connects every pair whose negotiation is complete. */
  connectAll(): void {
    for (const pc of this.connections) this.tryConnect(pc, true);
  }

  tryConnect(pc: FakePeerConnection, force = false): void {
    if (!this.autoConnect && !force) return;
    const other = this.peerOf(pc);
    if (!other || !this.reachable) return;
    if (pc.signalingState !== 'stable' || other.signalingState !== 'stable') return;
    const a = pc.localDescription;
    const b = other.localDescription;
    if (!a || !b || a.type === b.type) return;
    // Transports match when each side applied the other's current ICE credentials.
    if (pc.remoteUfrag() !== other.localUfrag() || other.remoteUfrag() !== pc.localUfrag()) return;
    if (!pc.hasCandidatesFor(other.localUfrag()) || !other.hasCandidatesFor(pc.localUfrag())) return;
    const key = [pc.localUfrag(), other.localUfrag()].sort().join('|');
    if (pc.connectedKey !== key || other.connectedKey !== key) {
      pc.markConnected(key, other.fingerprint, this.maxMessageSize);
      other.markConnected(key, pc.fingerprint, this.maxMessageSize);
    }
    this.openChannels(pc);
  }

  /** Announces each side's unannounced channels to the other and opens them. */
  openChannels(pc: FakePeerConnection): void {
    const other = this.peerOf(pc);
    if (!other || !pc.sctp || !other.sctp || pc.connectedKey === null || pc.connectedKey !== other.connectedKey) return;
    for (const [from, to] of [
      [pc, other],
      [other, pc],
    ] as const) {
      for (const channel of [...from.channels]) {
        if (channel.readyState !== 'connecting' || channel.counterpart || channel.announcedByRemote) continue;
        const remote = new FakeDataChannel(to, channel.label, channel.options, true);
        channel.counterpart = remote;
        remote.counterpart = channel;
        to.channels.push(remote);
        to.ondatachannel?.({ channel: remote } as unknown as RTCDataChannelEvent);
        channel.open();
        remote.open();
      }
    }
  }

  private peerOf(pc: FakePeerConnection): FakePeerConnection | null {
    const id = pc.remotePcId();
    const other = this.connections.find((c) => c.id === id);
    if (!other || other.closed || pc.closed || other.remotePcId() !== pc.id) return null;
    return other;
  }

  private make(config: RTCConfiguration, options: FakePeerConnectionOptions): FakePeerConnection {
    const pc = new FakePeerConnection(this, config, options);
    this.connections.push(pc);
    return pc;
  }
}
