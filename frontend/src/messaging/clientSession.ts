import { browserTimers, type Clock, type KeyValueStorage } from '../net/deps';
import { DiscoveryClient, type DiscoveryClientDeps, type DiscoveryHandlers } from '../net/discovery/discoveryClient';
import type { GeoPoint, IceServerEntry, NetworkTopology, PeerInfo } from '../net/discovery/discoveryTypes';
import { findPosition, readCachedPosition, type LocationService } from '../net/discovery/position';
import { ServerList } from '../net/discovery/serverList';
import { errorText, invoke } from '../services/commands';
import { DEFAULT_SERVER_URL } from '../services/config';
import { createEventStore, type EventStore } from '../services/eventStore';
import { log } from '../services/logger';
import { browserLocalStorage } from '../services/storage';
import { incrementCounter, type CounterName } from '../services/usageCounters';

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
}

export const INITIAL_SESSION_STATE: SessionState = {
  connected: false,
  reconnectAttempt: 0,
  hopping: false,
  connectedServerUrl: null,
  peers: [],
  topology: null,
  identity: null,
};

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
}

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

/**
 * The front end's session while an unlocked identity is in use: reads the
 * identity, connects to a discovery server and keeps what it announces
 * (connection state, present peers, the network map, ICE servers) for the
 * screens to observe.
 */
export class ClientSession {
  private current: SessionState = INITIAL_SESSION_STATE;
  private readonly events: EventStore = createEventStore();
  private readonly call: Invoke;
  private readonly storage: KeyValueStorage;
  private readonly servers: ServerList;
  private client: DiscoveryClient | null = null;
  private iceServerList: IceServerEntry[] = [];
  private isEnded = false;

  constructor(private readonly options: ClientSessionOptions = {}) {
    this.call = options.call ?? invoke;
    this.storage = options.storage ?? browserLocalStorage;
    this.servers = new ServerList(options.defaultServerUrl ?? DEFAULT_SERVER_URL, this.storage, log.discovery);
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

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getState = (): SessionState => this.current;

  /**
   * Reads the identity and starts the discovery client. Resolves with the
   * identity, or null when there is none or the session ended first (then
   * nothing connects).
   */
  async start(): Promise<IdentityInfo | null> {
    const identity = await this.readIdentity();
    if (identity === null || this.isEnded) return null;
    this.update({ identity });
    this.startDiscovery(identity);
    return identity;
  }

  /** Ends the session: the discovery client disconnects and pending steps do nothing further. */
  end(): void {
    this.isEnded = true;
    this.client?.disconnect();
  }

  private async readIdentity(): Promise<IdentityInfo | null> {
    try {
      return await this.call<IdentityInfo | null>('get_identity_info');
    } catch (reason) {
      log.app.error('failed to load identity:', errorText(reason));
      return null;
    }
  }

  private startDiscovery(identity: IdentityInfo): void {
    const cached = (this.options.cachedPosition ?? (() => readCachedPosition(this.storage, Date.now)))();
    const client = new DiscoveryClient(identity.public_key, identity.display_name ?? '', this.handlers(), cached, {
      storage: this.storage,
      log: { discovery: log.discovery, auth: log.auth },
      ...this.options.discovery,
      servers: this.servers,
      signChallenge: (nonceHex) => this.call<string>('sign_key_exchange', { x25519PublicHex: nonceHex }),
    });
    this.client = client;
    client.connect();
    void this.sendPositionWhenFound(client);
  }

  private async sendPositionWhenFound(client: DiscoveryClient): Promise<void> {
    const locate = this.options.locate ?? (() => locateWithPlatform(this.storage));
    const geo = await locate().catch(() => null);
    if (geo !== null && !this.isEnded) client.updateGeo(geo);
  }

  /**
   * The discovery events this session acts on. The client answers the
   * server's challenge itself through `signChallenge` (on the socket that
   * asked, never on a later one), so there is no `onChallenge` here; `signal`
   * messages need the peer-link layer and are not taken yet.
   */
  private handlers(): DiscoveryHandlers {
    return {
      onConnected: (url) => this.onConnected(url),
      onReconnecting: (attempt) => this.update({ reconnectAttempt: attempt }),
      onDisconnected: () => this.update({ connected: false }),
      onNetworkMap: (topology) => this.onNetworkMap(topology),
      onPeerList: (peers) => this.update({ peers: [...peers] }),
      onPeerJoined: (peer) => this.onPeerJoined(peer),
      onPeerLeft: (peerId) => this.onPeerLeft(peerId),
      onIceServers: (servers) => {
        this.iceServerList = [...servers];
      },
    };
  }

  private onConnected(url: string): void {
    this.update({ connected: true, reconnectAttempt: 0, connectedServerUrl: url, hopping: false });
  }

  private onNetworkMap(topology: NetworkTopology): void {
    this.update({ topology });
    this.servers.addFromTopology(topology);
  }

  /** A peer that joins again replaces its old entry and moves to the end. */
  private onPeerJoined(peer: PeerInfo): void {
    this.countConnection('connections.opened');
    this.update({ peers: [...this.withoutPeer(peer.peerId), peer] });
  }

  private onPeerLeft(peerId: string): void {
    this.countConnection('connections.closed');
    this.update({ peers: this.withoutPeer(peerId) });
  }

  private withoutPeer(peerId: string): PeerInfo[] {
    return this.current.peers.filter((p) => p.peerId !== peerId);
  }

  private countConnection(name: CounterName): void {
    (this.options.countConnection ?? incrementCounter)(name);
  }

  private update(patch: Partial<SessionState>): void {
    // Events of a session that has ended must not redraw a screen that is gone.
    if (this.isEnded) return;
    this.current = { ...this.current, ...patch };
    this.events.notify();
  }
}
