import { browserTimers, type Clock, type KeyValueStorage, type TimerHandle, type Timers } from '../net/deps';
import { DiscoveryClient, type DiscoveryClientDeps, type DiscoveryHandlers } from '../net/discovery/discoveryClient';
import type { GeoPoint, IceServerEntry, NetworkTopology, PeerInfo } from '../net/discovery/discoveryTypes';
import { findPosition, readCachedPosition, type LocationService } from '../net/discovery/position';
import { ServerList } from '../net/discovery/serverList';
import { ConnectionManager, type CloseReason } from '../net/peer/connectionManager';
import type { PeerConnectionFactory, PeerSignal } from '../net/peer/rtc';
import { errorText, invoke } from '../services/commands';
import { DEFAULT_SERVER_URL } from '../services/config';
import { createEventStore, type EventStore } from '../services/eventStore';
import { log, peerTag } from '../services/logger';
import { browserLocalStorage } from '../services/storage';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import { DeviceProofs } from './deviceProof';
import {
  MessageDispatcher,
  type CrSyncWatermark,
  type DispatchContext,
  type DispatchOutcome,
  type HandlerTable,
  type PeerLinks,
  type SendContext,
} from './dispatcher';
import { wire, type Envelope } from './envelope';
import { PeerKeys, type KeyExchangeHooks, type KeyWarning, type PeerKeyState } from './keyExchange';
import { PresenceTracker, type PresenceOptions, type PresenceWord } from '../net/peer/presence';

type Invoke = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** The unlocked identity as `get_identity_info` returns it. */
export interface IdentityInfo {
  public_key: string;
  fingerprint: string;
  display_name: string | null;
}

/** What the screens read from the session; replaced as a whole on every change. */
export interface SessionState {
  /** The discovery socket is open and the registration sent. */
  connected: boolean;
  /** The discovery client's current reconnection attempt, 0 while connected. */
  reconnectAttempt: number;
  /** True from a user-chosen server switch until the next connection. */
  hopping: boolean;
  /** The discovery server in use; kept while reconnecting. */
  connectedServerUrl: string | null;
  /** The peers the discovery server announces. */
  peers: readonly PeerInfo[];
  /** The last network map. */
  topology: NetworkTopology | null;
  identity: IdentityInfo | null;
  /** Peers whose link is open. */
  connectedPeerIds: ReadonlySet<string>;
  /** Raised whenever peer keys were loaded, verified or acknowledged: views open sealed bodies again. */
  peerKeyVersion: number;
  /** Raised whenever announced presence or bot flags changed. */
  presenceVersion: number;
  /** Peers linked during this session that the server no longer lists (shown offline). */
  departedPeers: readonly PeerInfo[];
}

export const INITIAL_SESSION_STATE: SessionState = {
  connected: false,
  reconnectAttempt: 0,
  hopping: false,
  connectedServerUrl: null,
  peers: [],
  topology: null,
  identity: null,
  connectedPeerIds: new Set(),
  peerKeyVersion: 0,
  presenceVersion: 0,
  departedPeers: [],
};

/**
 * Start-up steps the store modules fill: 2 to 5 run in this order before the
 * identity is read; 10 runs last, before the discovery connection (a load
 * that goes on in the background finishes there, before any peer can reach us).
 */
export type StartupSlot = 2 | 3 | 4 | 5 | 10;
/** Link-open steps the other modules fill, started in this order around the session's own steps. */
export type LinkOpenSlot = 3 | 5 | 6 | 8 | 9;

/**
 * What one domain module (conversations, trust, groups, replication,
 * transfers, calls) plugs into the session: its envelope handlers, its
 * start-up load, its link-open and link-close steps and its key-exchange hooks.
 */
export interface SessionModule {
  handlers?: HandlerTable;
  startup?: Partial<Record<StartupSlot, () => Promise<void>>>;
  linkOpen?: Partial<Record<LinkOpenSlot, (peerId: string) => void | Promise<void>>>;
  /** Runs once on every close of a peer's link, whatever closed it. */
  linkClose?: (peerId: string, reason: CloseReason | undefined) => void;
  keyExchange?: KeyExchangeHooks;
  /** Accepted contacts: they may share known servers and are watched by the reachability log. */
  acceptedContacts?: () => readonly string[];
  /** Extra `DispatchContext` callbacks owned by the module (calls, rotations). */
  onCallSignal?: DispatchContext['onCallSignal'];
  onKeyRotated?: DispatchContext['onKeyRotated'];
}

export interface ClientSessionOptions {
  call?: Invoke;
  storage?: KeyValueStorage;
  defaultServerUrl?: string;
  /** Our position when it is freshly cached; sent with the registration. */
  cachedPosition?: () => GeoPoint | null;
  /** Looks up the current position once per session, after the client connected. */
  locate?: () => Promise<GeoPoint | null>;
  /** Replaces parts of the discovery client's platform (socket class, timers) in tests. */
  discovery?: Partial<Omit<DiscoveryClientDeps, 'servers' | 'signChallenge'>>;
  countConnection?: (name: CounterName) => void;
  /** The platform's peer connections (the browser's by default; a fake pair in tests). */
  createPeerConnection?: PeerConnectionFactory;
  /** Timers for the links and the reachability log. */
  timers?: Timers;
  /** The presence platform: activity target, clock, idle-check timers. */
  presence?: Partial<PresenceOptions>;
  modules?: readonly SessionModule[];
  /** A dispatcher of the test's own (limits, clocks). */
  dispatcherOptions?: { now?: Clock };
}

/** Milliseconds between two runs of the reachability log. */
export const REACHABILITY_INTERVAL_MS = 30_000;
/** Delay after a discovery connection before the reachability log runs. */
export const REACHABILITY_AFTER_CONNECT_MS = 500;

function platformLocation(): LocationService | null {
  return typeof navigator !== 'undefined' && navigator.geolocation ? navigator.geolocation : null;
}

/**
 * The platform location service only. No IP-geolocation service is
 * configured in this build, so that fallback has nowhere to go and fails
 * without a request.
 */
export function locateWithPlatform(storage: KeyValueStorage, now: Clock = Date.now): Promise<GeoPoint | null> {
  return findPosition({
    storage,
    log: log.discovery,
    location: platformLocation(),
    fetch: () => Promise.reject(new Error('no IP-geolocation service configured')),
    ipLookupBaseUrl: '',
    timers: browserTimers,
    now,
  });
}

interface KnownKeyRow {
  peerId: string;
  x25519Public: string;
  displayName?: string | null;
}

/**
 * The front end's session while an unlocked identity is in use. It composes
 * the pieces and owns their lifetimes: the discovery client, the peer links,
 * the dispatcher, the key exchange, device proofs and presence. Domain
 * modules plug in through `SessionModule`.
 */
export class ClientSession {
  private current: SessionState = INITIAL_SESSION_STATE;
  private readonly events: EventStore = createEventStore();
  private readonly call: Invoke;
  private readonly storage: KeyValueStorage;
  private readonly servers: ServerList;
  private readonly timers: Timers;
  private readonly modules: readonly SessionModule[];
  private readonly keys: PeerKeys;
  private readonly proofs: DeviceProofs;
  private readonly presence: PresenceTracker;
  private readonly dispatcher: MessageDispatcher;
  private client: DiscoveryClient | null = null;
  private links: ConnectionManager | null = null;
  private iceServerList: IceServerEntry[] = [];
  private isEnded = false;
  private localPeerId: string | null = null;
  private localSiteId: string | null = null;
  private readonly crSyncMap = new Map<string, CrSyncWatermark>();
  /** Dispatches on an unproven link to our own id run one after another, so the proof is checked before what follows it. */
  private ownLinkQueue: Promise<unknown> | null = null;
  private readonly undo: (() => void)[] = [];
  private reachabilityTimer: TimerHandle | null = null;
  /** Peers that had an open link during this session. */
  private readonly everLinked = new Set<string>();

  constructor(private readonly options: ClientSessionOptions = {}) {
    this.call = options.call ?? invoke;
    this.storage = options.storage ?? browserLocalStorage;
    this.servers = new ServerList(options.defaultServerUrl ?? DEFAULT_SERVER_URL, this.storage, log.discovery);
    this.timers = options.timers ?? browserTimers;
    this.modules = options.modules ?? [];
    this.keys = new PeerKeys({ call: this.call });
    this.proofs = new DeviceProofs({ call: this.call });
    this.presence = new PresenceTracker(options.presence);
    this.dispatcher = new MessageDispatcher({
      handlers: [this.ownHandlers(), ...this.modules.flatMap((m) => (m.handlers ? [m.handlers] : []))],
      now: options.dispatcherOptions?.now,
    });
    for (const module of this.modules) if (module.keyExchange) this.keys.addHooks(module.keyExchange);
  }

  get state(): SessionState {
    return this.current;
  }

  get ended(): boolean {
    return this.isEnded;
  }

  /** The ICE servers the discovery server handed out, for peer links created from now on. */
  get iceServers(): readonly IceServerEntry[] {
    return this.iceServerList;
  }

  /** The known discovery servers, default first. */
  get knownServers(): string[] {
    return this.servers.read();
  }

  /** The peer key map, the key exchange and the disputed keys. */
  get peerKeys(): PeerKeys {
    return this.keys;
  }

  /** The peer links (null until the identity is read). */
  get connections(): ConnectionManager | null {
    return this.links;
  }

  get presenceTracker(): PresenceTracker {
    return this.presence;
  }

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getState = (): SessionState => this.current;

  /** The key to seal for a peer; none while unknown or disputed. */
  readonly getPeerX25519Key = (peerId: string): string | undefined => this.keys.getPeerX25519Key(peerId);

  /** Whether sealing for a peer can go ahead, and with which key. */
  readonly peerKeyState = (peerId: string): PeerKeyState => this.keys.keyState(peerId);

  /** The user accepts a peer's changed key: it is pinned and what waited for it goes out. */
  readonly acknowledgeKey = (peerId: string): Promise<boolean> => this.keys.acknowledge(peerId);

  /** "online", "away" or "offline": reachable when linked or listed in the network map. */
  readonly getPeerPresence = (peerId: string): PresenceWord => this.presence.displayed(peerId, this.isReachable(peerId));

  /** The peer announced itself as a bot. */
  readonly isBot = (peerId: string): boolean => this.presence.isBot(peerId);

  /** What sending operations receive. */
  sendContext(): SendContext {
    return {
      connMgr: this.gatedLinks(),
      identityRef: this.current.identity,
      peerX25519Ref: this.keys.map,
      wire,
    };
  }

  /**
   * Start-up, each step awaited before the next: the modules' loads, the
   * identity, our X25519 key, the pinned keys, the site id, then the
   * discovery connection. Resolves with the identity, or null when there is
   * none or the session ended first (then nothing connects).
   */
  async start(): Promise<IdentityInfo | null> {
    if (this.isEnded) return null;
    this.startPresence();
    this.startReachabilityTimer();
    for (const slot of [2, 3, 4, 5] as const) {
      if (!(await this.runStartupSlot(slot))) return null;
    }
    const identity = await this.readIdentity();
    if (identity === null || this.isEnded) return null;
    this.localPeerId = identity.public_key.toLowerCase();
    this.update({ identity });
    await this.loadLocalKey(identity);
    await this.loadPinnedKeys();
    await this.loadSiteId();
    if (this.isEnded || !(await this.runStartupSlot(10))) return null;
    this.startDiscovery(identity);
    return identity;
  }

  /** Ends the session and undoes everything it started. */
  end(): void {
    if (this.isEnded) return;
    this.client?.disconnect();
    this.links?.closeAll();
    this.isEnded = true;
    if (this.reachabilityTimer !== null) this.timers.clearTimeout(this.reachabilityTimer);
    this.reachabilityTimer = null;
    for (const undo of this.undo.splice(0).reverse()) undo();
  }

  /**
   * Moves to another discovery server: every link closes (with its close
   * steps), and `hopping` holds until the new server connects.
   */
  switchNode(url: string): void {
    if (this.isEnded || !this.client) return;
    this.update({ hopping: true });
    this.links?.closeAll();
    this.links?.notifyConnectionsChanged();
    this.client.connectToServer(url);
    this.servers.setPreferred(url);
  }

  /** Hands one received data-channel message to the dispatcher; never throws. */
  receive(peerId: string, data: unknown): Promise<DispatchOutcome> {
    const run = () => this.dispatcher.dispatch(this.dispatchContext(peerId), peerId, data);
    if (peerId !== this.localPeerId || this.ownLinkProven()) return run();
    // Until the other device proved itself, its messages wait for the ones before them.
    const queued = (this.ownLinkQueue ?? Promise.resolve()).then(run, run);
    this.ownLinkQueue = queued;
    return queued;
  }

  // ----- start-up -----

  /** The modules' steps of one start-up slot, in order; false when the session ended meanwhile. */
  private async runStartupSlot(slot: StartupSlot): Promise<boolean> {
    for (const module of this.modules) {
      const step = module.startup?.[slot];
      if (!step) continue;
      try {
        await step();
      } catch (reason) {
        log.app.warn(`start-up step ${slot} failed:`, errorText(reason));
      }
      if (this.isEnded) return false;
    }
    return true;
  }

  private async readIdentity(): Promise<IdentityInfo | null> {
    try {
      return await this.call<IdentityInfo | null>('get_identity_info');
    } catch (reason) {
      log.app.error('failed to load identity:', errorText(reason));
      return null;
    }
  }

  private async loadLocalKey(identity: IdentityInfo): Promise<void> {
    try {
      const key = await this.call<string>('get_x25519_public_key');
      this.keys.setLocal(identity.public_key.toLowerCase(), key.toLowerCase());
      log.crypto.info(`X25519 public key: ${key.slice(0, 8)}...`);
    } catch (reason) {
      log.crypto.warn('failed to derive X25519 key', errorText(reason));
    }
  }

  private async loadPinnedKeys(): Promise<void> {
    try {
      const rows = await this.call<KnownKeyRow[]>('db_get_all_known_keys');
      this.keys.loadPinned(rows);
      for (const row of rows) {
        const name = row.displayName;
        if (name) this.emitKeyHook((h) => h.onDisplayName?.(row.peerId, name));
      }
      if (rows.length > 0) log.tofu.info(`loaded ${rows.length} known peer keys`);
    } catch (reason) {
      log.tofu.warn('failed to load known keys', errorText(reason));
    }
  }

  private async loadSiteId(): Promise<void> {
    try {
      const siteId = await this.call<string>('db_get_site_id');
      this.localSiteId = siteId;
      log['cr-sync'].info(`local site ID: ${siteId.slice(0, 8)}...`);
    } catch (reason) {
      log['cr-sync'].warn('failed to generate site ID', errorText(reason));
    }
  }

  private startPresence(): void {
    this.undo.push(this.presence.startTracking());
    this.undo.push(this.presence.subscribe(() => this.update({ presenceVersion: this.current.presenceVersion + 1 })));
    this.undo.push(this.presence.subscribeLocal((status: 'online' | 'away') => this.broadcastPresence(status)));
    this.undo.push(this.keys.subscribe(() => this.update({ peerKeyVersion: this.keys.peerKeyVersion })));
  }

  private startReachabilityTimer(): void {
    const tick = () => {
      this.reachabilityTimer = this.timers.setTimeout(tick, REACHABILITY_INTERVAL_MS);
      if (this.current.connected) this.logReachability();
    };
    this.reachabilityTimer = this.timers.setTimeout(tick, REACHABILITY_INTERVAL_MS);
  }

  private startDiscovery(identity: IdentityInfo): void {
    const cached = (this.options.cachedPosition ?? (() => readCachedPosition(this.storage, Date.now)))();
    const client = new DiscoveryClient(identity.public_key, identity.display_name ?? '', this.discoveryHandlers(), cached, {
      storage: this.storage,
      log: { discovery: log.discovery, auth: log.auth },
      ...this.options.discovery,
      servers: this.servers,
      signChallenge: (nonceHex) => this.call<string>('sign_key_exchange', { x25519PublicHex: nonceHex }),
    });
    this.client = client;
    this.links = new ConnectionManager({
      localPeerId: identity.public_key,
      sendSignal: (target, payload) => client.sendSignal(target, payload),
      createPeerConnection: this.options.createPeerConnection,
      timers: this.timers,
      events: {
        onOpen: (peerId) => this.onLinkOpen(peerId),
        onClose: (peerId, reason) => this.onLinkClose(peerId, reason),
        onMessage: (peerId, data) => {
          void this.receive(peerId, data);
        },
        onConnectionsChanged: () => this.refreshLinked(),
      },
    });
    if (this.iceServerList.length > 0) this.links.setIceServers(this.iceServerList);
    client.connect();
    void this.sendPositionWhenFound(client);
  }

  private async sendPositionWhenFound(client: DiscoveryClient): Promise<void> {
    const locate = this.options.locate ?? (() => locateWithPlatform(this.storage));
    const geo = await locate().catch(() => null);
    if (geo !== null && !this.isEnded) client.updateGeo(geo);
  }

  // ----- discovery events -----

  /**
   * The discovery events this session acts on. The client answers the
   * server's challenge itself through `signChallenge` (on the socket that
   * asked, never on a later one), so there is no `onChallenge` here.
   */
  private discoveryHandlers(): DiscoveryHandlers {
    return {
      onConnected: (url) => this.onConnected(url),
      onReconnecting: (attempt) => this.update({ reconnectAttempt: attempt }),
      onDisconnected: () => this.update({ connected: false }),
      onNetworkMap: (topology) => this.onNetworkMap(topology),
      onPeerList: (peers) => this.onPeerList(peers),
      onPeerJoined: (peer) => this.onPeerJoined(peer),
      onPeerLeft: (peerId) => this.onPeerLeft(peerId),
      onSignal: (fromPeerId, payload) => this.onSignal(fromPeerId, payload),
      onIceServers: (servers) => this.onIceServers(servers),
    };
  }

  private onConnected(url: string): void {
    this.update({ connected: true, reconnectAttempt: 0, connectedServerUrl: url, hopping: false });
    this.timers.setTimeout(() => {
      if (!this.isEnded) this.logReachability();
    }, REACHABILITY_AFTER_CONNECT_MS);
  }

  private onNetworkMap(topology: NetworkTopology): void {
    this.update({ topology });
    this.servers.addFromTopology(topology);
  }

  private onPeerList(peers: readonly PeerInfo[]): void {
    if (this.isEnded) return;
    const listed = new Set(peers.map((p) => p.peerId));
    this.update({ peers: [...peers], departedPeers: this.current.departedPeers.filter((p) => !listed.has(p.peerId)) });
    for (const peer of peers) this.links?.connect(peer.peerId);
    this.links?.notifyConnectionsChanged();
  }

  /** A peer that joins again replaces its old entry and moves to the end. */
  private onPeerJoined(peer: PeerInfo): void {
    if (this.isEnded) return;
    this.countConnection('connections.opened');
    this.update({
      peers: [...this.withoutPeer(peer.peerId), peer],
      departedPeers: this.current.departedPeers.filter((p) => p.peerId !== peer.peerId),
    });
    this.links?.connect(peer.peerId, { onlyIfNew: true });
  }

  private onPeerLeft(peerId: string): void {
    if (this.isEnded) return;
    this.countConnection('connections.closed');
    const leaving = this.current.peers.find((p) => p.peerId === peerId);
    const wasLinked = this.everLinked.has(peerId);
    this.update({
      peers: this.withoutPeer(peerId),
      departedPeers:
        leaving && wasLinked ? [...this.current.departedPeers.filter((p) => p.peerId !== peerId), leaving] : this.current.departedPeers,
    });
    // Its close runs the link-close steps like any other.
    this.links?.closeAndRemove(peerId);
  }

  private onSignal(fromPeerId: string, payload: PeerSignal): void {
    if (this.isEnded) return;
    void this.links?.handleSignal(fromPeerId, payload);
  }

  private onIceServers(servers: IceServerEntry[]): void {
    this.iceServerList = [...servers];
    this.links?.setIceServers(servers);
  }

  private withoutPeer(peerId: string): PeerInfo[] {
    return this.current.peers.filter((p) => p.peerId !== peerId);
  }

  private countConnection(name: CounterName): void {
    (this.options.countConnection ?? incrementCounter)(name);
  }

  // ----- links -----

  /**
   * The link to `peerId` opened (the manager logged it and holds the link).
   * Our key goes out first; on a link keyed by our own id the device proof
   * follows it, and everything else waits until the other device's proof
   * has verified.
   */
  private onLinkOpen(peerId: string): void {
    if (this.isEnded) return;
    this.refreshLinked();
    const send = (envelope: Record<string, unknown>) => this.sendRaw(peerId, envelope);
    if (peerId === this.localPeerId) {
      void this.keys.sendKeyExchange(send).then(() => this.sendDeviceProof(peerId));
      return;
    }
    void this.keys.sendKeyExchange(send);
    this.runLinkOpenSteps(peerId);
  }

  private async sendDeviceProof(peerId: string): Promise<void> {
    const link = this.links?.get(peerId);
    if (!link || this.isEnded) return;
    await this.proofs.send(peerId, { local: link.localFingerprint(), remote: link.remoteFingerprint() }, (envelope) =>
      this.sendRaw(peerId, envelope),
    );
  }

  /** Steps 3 to 9 of a link opening; the session's own are 4 (known servers) and 7 (presence). */
  private runLinkOpenSteps(peerId: string): void {
    this.runSlot(3, peerId);
    const known = this.servers.read();
    if (known.length > 0) this.sendEnvelope(peerId, { type: 'known-servers', urls: known });
    this.runSlot(5, peerId);
    this.runSlot(6, peerId);
    const status = this.presence.localStatus();
    if (status === 'online' || status === 'away') this.sendEnvelope(peerId, { type: 'presence', status });
    this.runSlot(8, peerId);
    this.runSlot(9, peerId);
  }

  private runSlot(slot: LinkOpenSlot, peerId: string): void {
    for (const module of this.modules) {
      const step = module.linkOpen?.[slot];
      if (!step) continue;
      try {
        const result = step(peerId);
        if (result instanceof Promise) result.catch((reason: unknown) => log.webrtc.error('onOpen error:', errorText(reason)));
      } catch (reason) {
        log.webrtc.error('onOpen error:', errorText(reason));
      }
    }
  }

  /** Runs once for every link that ends, whatever ended it (the manager logged it and forgot the link). */
  private onLinkClose(peerId: string, reason: CloseReason | undefined): void {
    if (peerId === this.localPeerId) this.ownLinkQueue = null;
    for (const module of this.modules) {
      try {
        module.linkClose?.(peerId, reason);
      } catch (error) {
        log.webrtc.error('link-close step failed:', errorText(error));
      }
    }
    this.presence.forget(peerId);
    this.refreshLinked();
  }

  private refreshLinked(): void {
    const linked = new Set(this.links?.linkedPeers() ?? []);
    for (const peerId of linked) this.everLinked.add(peerId);
    const before = this.current.connectedPeerIds;
    if (linked.size === before.size && [...linked].every((id) => before.has(id))) return;
    this.update({ connectedPeerIds: linked });
  }

  private ownLinkProven(): boolean {
    return this.localPeerId !== null && this.proofs.isProven(this.links?.get(this.localPeerId));
  }

  /** Our other device's link carries nothing but the key exchange and the proof until it proved itself. */
  private mayCarry(peerId: string): boolean {
    return peerId !== this.localPeerId || this.ownLinkProven();
  }

  /** The links as senders see them: the unproven link to our own id refuses everything. */
  private gatedLinks(): PeerLinks {
    return {
      send: (peerId, text) => this.mayCarry(peerId) && (this.links?.send(peerId, text) ?? false),
      isLinked: (peerId) => this.mayCarry(peerId) && (this.links?.isLinked(peerId) ?? false),
    };
  }

  private sendEnvelope(peerId: string, envelope: Envelope): boolean {
    return this.mayCarry(peerId) && (this.links?.send(peerId, wire(envelope)) ?? false);
  }

  /** Sends without the own-device gate: only the key exchange and the device proof go this way. */
  private sendRaw(peerId: string, envelope: Record<string, unknown>): boolean {
    return this.links?.send(peerId, wire(envelope as unknown as Envelope)) ?? false;
  }

  // ----- presence -----

  private broadcastPresence(status: 'online' | 'away'): void {
    if (this.isEnded) return;
    for (const peerId of this.links?.linkedPeers() ?? []) this.sendEnvelope(peerId, { type: 'presence', status });
  }

  private isReachable(peerId: string): boolean {
    if (this.links?.isLinked(peerId)) return true;
    return this.current.topology?.peers.some((p) => p.peerId === peerId) ?? false;
  }

  private acceptedContacts(): string[] {
    return this.modules.flatMap((m) => (m.acceptedContacts ? [...m.acceptedContacts()] : []));
  }

  /** Logs the accepted contacts the server does not list and that are not linked. Changes nothing. */
  private logReachability(): void {
    const listed = new Set(this.current.peers.map((p) => p.peerId));
    let missing = 0;
    for (const peerId of this.acceptedContacts()) {
      if (listed.has(peerId) || this.links?.isLinked(peerId)) continue;
      missing += 1;
      log.webrtc.debug(`contact ${peerTag(peerId)} not in topology, waiting for discovery`);
    }
    if (missing > 0) log.webrtc.debug(`${missing} contacts not yet reachable via discovery`);
  }

  // ----- received envelopes -----

  private dispatchContext(peerId: string): DispatchContext {
    const callSignal = this.modules.find((m) => m.onCallSignal)?.onCallSignal;
    const keyRotated = this.modules.find((m) => m.onKeyRotated)?.onKeyRotated;
    return {
      connMgr: this.gatedLinks(),
      identityRef: this.current.identity,
      peerX25519Ref: this.keys.map,
      crSyncMap: this.crSyncMap,
      localSiteId: this.localSiteId,
      localPeerId: this.localPeerId,
      peers: this.current.peers,
      ownDeviceProven: () => peerId !== this.localPeerId || this.ownLinkProven(),
      onKeyVerified: () => this.update({ peerKeyVersion: this.keys.peerKeyVersion }),
      onKeyWarning: (p: string, warning: KeyWarning) => this.emitKeyHook((h) => h.onKeyWarning?.(p, warning)),
      onCallSignal: (p, envelope) => callSignal?.(p, envelope),
      onPeerVersion: (p, version) => this.emitKeyHook((h) => h.onPeerVersion?.(p, version)),
      onKeyRotated: (oldPeerId, newPeerId) => keyRotated?.(oldPeerId, newPeerId),
    };
  }

  private emitKeyHook(run: (hooks: KeyExchangeHooks) => void): void {
    for (const module of this.modules) {
      if (!module.keyExchange) continue;
      try {
        run(module.keyExchange);
      } catch (reason) {
        log.crypto.error('key exchange hook failed:', errorText(reason));
      }
    }
  }

  /** The handlers the session owns: the key exchange, device proofs, presence and known servers. */
  private ownHandlers(): HandlerTable {
    return {
      'key-exchange': (_ctx, peerId, envelope) =>
        this.keys.receive(peerId, envelope, (p) => this.current.peers.find((peer) => peer.peerId === p)?.displayName),
      'device-proof': async (_ctx, peerId, envelope) => {
        const link = this.links?.get(peerId);
        if (!link || this.localPeerId === null || this.proofs.isProven(link)) return;
        const fingerprints = { local: link.localFingerprint(), remote: link.remoteFingerprint() };
        if (!(await this.proofs.receive(peerId, this.localPeerId, link, fingerprints, envelope))) return;
        // The rest of the link's opening happens only now, and only on the link that proved itself.
        if (this.links?.get(peerId) === link && link.isOpen() && !this.isEnded) {
          this.ownLinkQueue = null;
          this.refreshLinked();
          this.runLinkOpenSteps(peerId);
        }
      },
      presence: (_ctx, peerId, envelope) => {
        log.webrtc.debug(`presence from ${peerTag(peerId)}: ${envelope.status}`);
        this.presence.record(peerId, envelope.status, envelope.isBot);
      },
      'known-servers': (_ctx, peerId, envelope) => {
        // Only our proven devices (and accepted contacts) may add to the list reconnects visit.
        const ownDevice = peerId === this.localPeerId && this.ownLinkProven();
        if (!ownDevice && !this.acceptedContacts().includes(peerId)) {
          log.discovery.debug(`known servers from ${peerTag(peerId)} ignored — not our device or a contact`);
          return;
        }
        this.servers.add(envelope.urls);
      },
    };
  }

  private update(patch: Partial<SessionState>): void {
    // Events of a session that has ended must not redraw a screen that is gone.
    if (this.isEnded) return;
    this.current = { ...this.current, ...patch };
    this.events.notify();
  }
}
