/**
 * Holds at most one `PeerLink` per remote peer id, creates links on demand
 * (offering when the local id is the greater one, answering when an offer
 * arrives), keeps the ICE server list for new links, and turns the events of
 * the link it holds into events keyed by peer id.
 *
 * Event guarantees: `onOpen` fires at most once per link and only for the
 * link held for that peer; every held link that ends, by any path (the peer
 * closed it, ICE failure or time-out, `closeAndRemove`, `closeAll`, a dead
 * link replaced), fires `onClose` exactly once, after it has been forgotten.
 * A link no longer held (a newer link replaced it) reports nothing, so its
 * end never undoes the state of its successor.
 *
 * New links are admitted by `LinkSlots`: strangers' links that are still
 * opening are capped, part of the page's peer connections is kept for
 * accepted contacts (`isTrustedPeer`) and our own devices, and a peer whose
 * offer was refused is ignored until the discovery server lists it again.
 * A blocked peer (`isBlockedPeer`) is offered nothing, its signals are
 * ignored in the same way, and a link to it that opens anyway is closed.
 *
 * A link that ends by itself (ICE failure or time-out, the peer closing it)
 * is offered again by the side that offers, while the discovery server still
 * lists the peer (`isListedPeer`): 2 s after the close, the wait doubling with
 * each link that ends without opening, up to 60 s. The peer only answers, as
 * to any offer. A link that opens starts the waits afresh.
 */
import { browserTimers, type CategoryLogger, type Timers } from '../deps';
import { log as appLog, peerTag } from '../../services/logger';
import { DEFAULT_SLOT_LIMITS, LinkSlots, type SlotLimits } from './linkSlots';
import { PeerLink, type CloseReason } from './peerLink';
import { ReofferSchedule } from './reofferSchedule';
import {
  browserPeerConnectionFactory,
  type DeviceTag,
  type PeerConnectionFactory,
  type PeerSignal,
  type RtcSender,
  type RtcStream,
  type RtcTrack,
} from './rtc';

export type { CloseReason } from './peerLink';

export interface ConnectionEvents {
  /** The peer's data channel opened. May return a promise; a rejection is logged as "onOpen error:". */
  onOpen?(peerId: string): unknown;
  /** The peer's link ended; the manager has already forgotten it. */
  onClose?(peerId: string, reason: CloseReason | undefined): void;
  /** One data-channel message (normally a JSON text; binary data is passed as it came). */
  onMessage?(peerId: string, data: unknown): unknown;
  /** A remote media track arrived on the peer's link. */
  onTrack?(peerId: string, event: RTCTrackEvent): void;
  /** The set of linked peers may have changed. */
  onConnectionsChanged?(): void;
  /** The peer's link was down (its ICE lost) and is connected again: what waited may go now. */
  onLinkUp?(peerId: string): void;
}

export interface ConnectionManagerOptions {
  /** Our own peer id (lower-case hex). */
  localPeerId: string;
  /** Relays one signalling object to a peer through the discovery server. */
  sendSignal(targetPeerId: string, payload: PeerSignal & DeviceTag): void;
  /**
   * The device id we register with. When set, signals to our own peer id
   * carry it as `fromDevice`, and the other device's as `toDevice` once that
   * device has said it; signals from another of our devices than the one
   * our own link is set up with are ignored.
   */
  localDeviceId?: string;
  events?: ConnectionEvents;
  /**
   * Whether the peer is an accepted contact: its links may use the peer
   * connections kept back from strangers. Our own id always may. Asked when
   * a link is about to be made.
   */
  isTrustedPeer?(peerId: string): boolean;
  /**
   * Whether the user blocked the peer: no offer goes to it and its signals
   * are ignored (one line until the server lists it again). Asked at each
   * offer and signal, and when a link opens.
   */
  isBlockedPeer?(peerId: string): boolean;
  /** Whether the discovery server lists the peer now: only then is a link that ended offered again. */
  isListedPeer?(peerId: string): boolean;
  /** How many peer connections go to whom (tests pass small numbers). */
  slotLimits?: Partial<SlotLimits>;
  createPeerConnection?: PeerConnectionFactory;
  timers?: Timers;
  log?: CategoryLogger;
}

export interface LinkFingerprints {
  /** Our sha-256 DTLS fingerprint as written in our description. */
  local: string | null;
  /** The peer's, as written in its description. */
  remote: string | null;
}

/** Who offers: the side with the greater id (plain comparison of lower-case hex); equal ids both offer. */
export function shouldOffer(localPeerId: string, remotePeerId: string): boolean {
  return localPeerId.toLowerCase() >= remotePeerId.toLowerCase();
}

const SIGNAL_TYPES = new Set(['offer', 'answer', 'ice-candidate']);

export class ConnectionManager {
  /** Read at each event, so the client session may set them after construction. */
  events: ConnectionEvents;
  private readonly links = new Map<string, PeerLink>();
  /** The device at the other end of a link to our own peer id, once it tagged a signal. */
  private readonly remoteDevices = new WeakMap<PeerLink, string>();
  private readonly slots: LinkSlots;
  private readonly reoffers: ReofferSchedule;
  /** Set while `retire` closes a link: that close is ours, not a link that ended. */
  private retiring: PeerLink | null = null;
  private iceServerList: RTCIceServer[] = [];
  private readonly localPeerId: string;
  private readonly createPeerConnection: PeerConnectionFactory;
  private readonly timers: Timers;
  private readonly log: CategoryLogger;

  constructor(private readonly options: ConnectionManagerOptions) {
    this.localPeerId = options.localPeerId.toLowerCase();
    this.events = options.events ?? {};
    this.createPeerConnection = options.createPeerConnection ?? browserPeerConnectionFactory;
    this.timers = options.timers ?? browserTimers;
    this.log = options.log ?? appLog.webrtc;
    const isTrusted = options.isTrustedPeer;
    this.slots = new LinkSlots((id) => id === this.localPeerId || (isTrusted?.(id) ?? false), {
      ...DEFAULT_SLOT_LIMITS,
      ...options.slotLimits,
    });
    this.reoffers = new ReofferSchedule(this.timers, (id) => this.reoffer(id));
  }

  /** The ICE servers new links are made with (existing links keep theirs). */
  get iceServers(): readonly RTCIceServer[] {
    return this.iceServerList;
  }

  /** Replaces the ICE server list for links made from now on. Entries are never logged. */
  setIceServers(servers: readonly RTCIceServer[]): void {
    this.iceServerList = servers.map((entry) => ({ ...entry }));
    this.log.info(`ICE servers updated: ${this.iceServerList.length} server(s)`);
  }

  /**
   * Offers a link to a listed peer when it is ours to offer: skipped when the
   * peer's id is greater than ours or its link is open. An unopened link is
   * offered again on the channel it has. With `onlyIfNew` (a peer that just
   * joined) nothing is done when any live link object exists. Returns whether
   * an offer was started; a failure is logged as "createOffer failed:".
   * Called for every peer the discovery server lists, which also ends the
   * ignoring of that peer's offers.
   */
  connect(peerId: string, options: { onlyIfNew?: boolean } = {}): boolean {
    const id = peerId.toLowerCase();
    this.slots.listed(id);
    if (!shouldOffer(this.localPeerId, id) || this.isBlocked(id)) return false;
    let link = this.links.get(id);
    if (link && link.isAlive()) {
      // A link that is down keeps its channel: ICE restarts mend it, not a new offer.
      if (link.hasOpenChannel() || options.onlyIfNew) return false;
    } else {
      const refusal = this.slots.refusal(id, this.links);
      if (refusal !== null) {
        this.log.info(`no offer to ${peerTag(id)} — ${refusal}`);
        return false;
      }
      const made = this.tryCreateLink(id, 'createOffer failed:');
      if (made === null) return false;
      link = made;
    }
    this.log.debug(`offering a link to ${peerTag(id)}`);
    link.createOffer().catch((error: unknown) => this.log.error('createOffer failed:', error));
    return true;
  }

  /**
   * Applies a signalling object from a peer. Only an offer makes a link (or
   * replaces a closed one); an answer or candidate for a peer without a link
   * is dropped. Resolves when the step is done; failures are logged as
   * "handleSignal failed:" and never rejected.
   */
  handleSignal(fromPeerId: string, tagged: PeerSignal & DeviceTag): Promise<void> {
    const id = fromPeerId.toLowerCase();
    const { fromDevice, toDevice, ...payload } = tagged;
    void toDevice;
    if (!SIGNAL_TYPES.has((payload as { type?: unknown }).type as string)) {
      this.log.debug(`signal of unknown type from ${peerTag(id)} dropped`);
      return Promise.resolve();
    }
    // Said once when the peer was refused; the server listing it again ends this.
    if (this.slots.isIgnored(id)) return Promise.resolve();
    if (this.isBlocked(id)) {
      if (this.slots.ignore(id)) this.log.warn(`${payload.type} from ${peerTag(id)} ignored — the peer is blocked`);
      return Promise.resolve();
    }
    let link = this.links.get(id);
    const device = id === this.localPeerId ? fromDevice : undefined;
    if (link && !link.isClosed && device !== undefined && this.isOtherDevice(link, device)) {
      const known = this.remoteDevices.get(link);
      // A link that is not open (never opened, or down: the page of that
      // device may be gone) gives way to another device's offer.
      if (payload.type !== 'offer' || link.isOpen()) {
        const line = `${payload.type} from our device ${device} ignored — our own link is with device ${known}`;
        if (payload.type === 'offer') this.log.info(line);
        else this.log.debug(line);
        return Promise.resolve();
      }
      this.log.info(`offer from our device ${device} replaces the own link to device ${known}, which is not open`);
      link = undefined;
    }
    // A link whose ICE failed is still restarting (it closes itself when the
    // restarts are used up), so the peer's restart offer goes to it.
    if (!link || link.isClosed) {
      if (payload.type !== 'offer') {
        this.log.debug(`${payload.type} from ${peerTag(id)} dropped — no link to apply it to`);
        return Promise.resolve();
      }
      const refusal = this.slots.refusal(id, this.links);
      if (refusal !== null) {
        if (this.slots.ignore(id)) this.log.warn(`offer from ${peerTag(id)} ignored — ${refusal}`);
        return Promise.resolve();
      }
      const made = this.tryCreateLink(id, 'handleSignal failed:');
      if (made === null) return Promise.resolve();
      link = made;
    }
    if (device !== undefined && !this.remoteDevices.has(link)) this.remoteDevices.set(link, device);
    return link.handleSignal(payload).catch((error: unknown) => this.log.error('handleSignal failed:', error));
  }

  /**
   * Sends one text to a peer. Returns true only when the text left on an
   * open channel. A link that is down still takes it (its channel waits for
   * the path, and what was sent arrives when ICE is back); senders that must
   * not rely on that (the outbox, receipts) ask `isLinked` first.
   */
  send(peerId: string, text: string): boolean {
    const link = this.links.get(peerId.toLowerCase());
    if (!link || !link.hasOpenChannel()) return false;
    return link.send(text);
  }

  /** The largest text (UTF-8 bytes) the peer's open channel carries in one message; undefined without one. */
  maxMessageSize(peerId: string): number | undefined {
    const link = this.links.get(peerId.toLowerCase());
    return link?.hasOpenChannel() ? link.maxMessageSize : undefined;
  }

  /** Bytes queued on the peer's data channel (0 without an open link). */
  bufferedAmount(peerId: string): number {
    const link = this.links.get(peerId.toLowerCase());
    return link?.isOpen() ? link.bufferedAmount : 0;
  }

  /** Resolves true once the peer's queue holds at most `low` bytes; false without an open link. */
  whenBufferedAtMost(peerId: string, low: number): Promise<boolean> {
    const link = this.links.get(peerId.toLowerCase());
    return link?.isOpen() ? link.whenBufferedAtMost(low) : Promise.resolve(false);
  }

  /** The peer's link is open. */
  isLinked(peerId: string): boolean {
    return this.links.get(peerId.toLowerCase())?.isOpen() ?? false;
  }

  /** Peer ids whose link is open. */
  linkedPeers(): string[] {
    return [...this.links.values()].filter((link) => link.isOpen()).map((link) => link.peerId);
  }

  /** The link held for a peer, open or not. */
  get(peerId: string): PeerLink | undefined {
    return this.links.get(peerId.toLowerCase());
  }

  /** All links held. */
  values(): PeerLink[] {
    return [...this.links.values()];
  }

  /** Our DTLS fingerprint and the peer's on the peer's link, or null without a link. */
  fingerprints(peerId: string): LinkFingerprints | null {
    const link = this.links.get(peerId.toLowerCase());
    return link ? { local: link.localFingerprint(), remote: link.remoteFingerprint() } : null;
  }

  /** Adds a media track to the peer's link (reusing an idle transceiver of its kind); null without a live link. */
  addTrack(peerId: string, track: RtcTrack, ...streams: RtcStream[]): RtcSender | null {
    const link = this.links.get(peerId.toLowerCase());
    return link && link.isAlive() ? link.addTrack(track, ...streams) : null;
  }

  /** Closes the peer's link (its close is reported) and forgets it; no offer follows on a timer. */
  closeAndRemove(peerId: string): void {
    const id = peerId.toLowerCase();
    this.reoffers.forget(id);
    const link = this.links.get(id);
    if (link) this.retire(link);
  }

  /** Closes every link (each close is reported) and forgets them all; no offer follows on a timer. */
  closeAll(): void {
    this.reoffers.clear();
    for (const link of [...this.links.values()]) this.retire(link);
  }

  notifyConnectionsChanged(): void {
    this.emit('onConnectionsChanged', () => this.events.onConnectionsChanged?.());
  }

  // ----- internals -----

  /** Whether a signal from our device `device` belongs to another link than the one held to our own id. */
  private isOtherDevice(link: PeerLink, device: string): boolean {
    const known = this.remoteDevices.get(link);
    return known !== undefined && known !== device;
  }

  /** Adds our device tag to a signal for our own peer id. */
  private tag(id: string, link: PeerLink, payload: PeerSignal): PeerSignal & DeviceTag {
    const own = this.options.localDeviceId;
    if (id !== this.localPeerId || !own) return payload;
    const other = this.remoteDevices.get(link);
    return { ...payload, fromDevice: own, ...(other !== undefined ? { toDevice: other } : {}) };
  }

  private isBlocked(id: string): boolean {
    return id !== this.localPeerId && (this.options.isBlockedPeer?.(id) ?? false);
  }

  /** `createLink`, logging a platform refusal (too many peer connections) under `failure`; null then. */
  private tryCreateLink(id: string, failure: string): PeerLink | null {
    try {
      return this.createLink(id);
    } catch (error) {
      this.log.error(failure, error);
      return null;
    }
  }

  private createLink(id: string): PeerLink {
    const old = this.links.get(id);
    if (old) this.retire(old);
    const link = new PeerLink({
      peerId: id,
      localPeerId: this.localPeerId,
      sendSignal: (payload) => this.options.sendSignal(id, this.tag(id, link, payload)),
      createPeerConnection: this.createPeerConnection,
      iceServers: this.iceServerList,
      timers: this.timers,
      log: this.log,
      handlers: {
        onOpen: (l) => this.linkOpened(l),
        onClose: (l, reason) => this.linkClosed(l, reason),
        onDown: (l) => this.linkDown(l),
        onUp: (l) => this.linkUp(l),
        onMessage: (l, data) => this.linkMessage(l, data),
        onTrack: (l, event) => {
          if (this.holds(l)) this.emit('onTrack', () => this.events.onTrack?.(l.peerId, event));
        },
      },
    });
    this.links.set(id, link);
    this.slots.taken(id);
    return link;
  }

  /** Closes a link; if it is held, `linkClosed` forgets it and reports. */
  private retire(link: PeerLink): void {
    this.retiring = link;
    try {
      link.close();
    } finally {
      this.retiring = null;
    }
    // A link already closed reported then; make sure it is not kept.
    if (this.holds(link)) this.forget(link);
  }

  private forget(link: PeerLink): void {
    this.links.delete(link.peerId);
    this.slots.released(link.peerId);
  }

  private holds(link: PeerLink): boolean {
    return this.links.get(link.peerId) === link;
  }

  private linkOpened(link: PeerLink): void {
    const tag = peerTag(link.peerId);
    if (!this.holds(link)) {
      this.log.debug(`data channel opened on a link to ${tag} that is no longer held — closing it`);
      link.close();
      return;
    }
    if (this.isBlocked(link.peerId)) {
      // Blocked while the link was being made: it carries nothing.
      this.log.warn(`data channel with ${tag} closed at once — the peer is blocked`);
      this.retire(link);
      return;
    }
    this.log.info(`data channel open with ${tag}`);
    this.reoffers.forget(link.peerId);
    this.notifyConnectionsChanged();
    try {
      const result = this.events.onOpen?.(link.peerId);
      if (result instanceof Promise) result.catch((error: unknown) => this.log.error('onOpen error:', error));
    } catch (error) {
      this.log.error('onOpen error:', error);
    }
  }

  private linkClosed(link: PeerLink, reason: CloseReason | undefined): void {
    const tag = peerTag(link.peerId);
    if (!this.holds(link)) {
      this.log.debug(`a replaced link to ${tag} closed`);
      return;
    }
    this.forget(link);
    this.log.info(`data channel closed with ${tag}${reason ? ` (${reason})` : ''}`);
    this.emit('onClose', () => this.events.onClose?.(link.peerId, reason));
    this.notifyConnectionsChanged();
    if (this.retiring !== link) this.scheduleReoffer(link.peerId);
  }

  private scheduleReoffer(id: string): void {
    if (!shouldOffer(this.localPeerId, id) || this.isBlocked(id) || !this.isListed(id)) return;
    const delay = this.reoffers.schedule(id);
    this.log.info(`offering ${peerTag(id)} again in ${delay / 1000} s`);
  }

  private reoffer(id: string): void {
    if (!this.isListed(id)) return;
    const link = this.links.get(id);
    // The peer offered meanwhile, or the server's list brought a new link.
    if (link && link.isAlive()) return;
    this.connect(id);
  }

  private isListed(id: string): boolean {
    return this.options.isListedPeer?.(id) ?? false;
  }

  private linkDown(link: PeerLink): void {
    if (!this.holds(link)) return;
    this.notifyConnectionsChanged();
  }

  private linkUp(link: PeerLink): void {
    if (!this.holds(link)) return;
    this.notifyConnectionsChanged();
    this.emit('onLinkUp', () => this.events.onLinkUp?.(link.peerId));
  }

  private linkMessage(link: PeerLink, data: unknown): void {
    if (!this.holds(link)) return;
    try {
      const result = this.events.onMessage?.(link.peerId, data);
      if (result instanceof Promise) {
        result.catch((error: unknown) => this.log.error('unhandled error in message handler:', error));
      }
    } catch (error) {
      this.log.error('unhandled error in message handler:', error);
    }
  }

  private emit(name: string, call: () => void): void {
    try {
      call();
    } catch (error) {
      this.log.error(`${name} handler failed:`, error);
    }
  }
}
