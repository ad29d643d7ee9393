import { browserTimers, type Clock, type KeyValueStorage, type Timers } from '../net/deps';
import { DiscoveryClient, type DiscoveryClientDeps, type DiscoveryHandlers } from '../net/discovery/discoveryClient';
import type { IceServerEntry } from '../net/discovery/discoveryTypes';
import { getOrCreateDeviceId } from '../net/discovery/deviceId';
import { ServerList } from '../net/discovery/serverList';
import { ConnectionManager, type CloseReason } from '../net/peer/connectionManager';
import { PresenceTracker, type PresenceOptions, type PresenceWord } from '../net/peer/presence';
import type { PeerConnectionFactory } from '../net/peer/rtc';
import { invoke } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { DEFAULT_SERVER_URL } from '../services/config';
import { createEventStore, type EventStore } from '../services/eventStore';
import { log } from '../services/logger';
import { browserLocalStorage } from '../services/storage';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import { MessageDispatcher, type DispatchContext, type DispatchOutcome, type PeerLinks, type SendContext } from './dispatcher';
import { wire, type Envelope } from './envelope';
import { PeerKeys, type PeerKeyState } from './keyExchange';
import { BlockedPeers } from './blockedPeers';
import { keyExchangeModule } from './keyExchangeModule';
import { knownServerSharing } from './knownServers';
import { LocalSite } from './localSite';
import { OwnDeviceGate } from './ownDeviceGate';
import { PeerDirectory } from './peerDirectory';
import { locateWithPlatform, registrationPosition, sendPositionWhenFound, type PositionSource } from './platformLocation';
import { PresenceExchange } from './presenceExchange';
import { ReachabilityLog } from './reachabilityLog';
import { PHASES_AFTER_IDENTITY, PHASES_BEFORE_IDENTITY, type SessionModule } from './sessionModule';
import { LinkOpenings, SessionPhases } from './sessionPhases';
import { INITIAL_SESSION_STATE, readIdentity, type IdentityInfo, type SessionState } from './sessionState';

export { INITIAL_SESSION_STATE, locateWithPlatform };
export type { IdentityInfo, SessionModule, SessionState };

export interface ClientSessionOptions extends PositionSource {
  call?: NativeInvoke;
  storage?: KeyValueStorage;
  defaultServerUrl?: string;
  /** Replaces parts of the discovery client's platform (socket class, timers) in tests. */
  discovery?: Partial<Omit<DiscoveryClientDeps, 'servers' | 'signChallenge'>>;
  countConnection?: (name: CounterName) => void;
  /** The platform's peer connections (the browser's by default; a fake pair in tests). */
  createPeerConnection?: PeerConnectionFactory;
  /** Timers for the links and the reachability log. */
  timers?: Timers;
  /** The presence platform: activity target, clock, idle-check timers. */
  presence?: Partial<PresenceOptions>;
  /** Domain modules; more may be added with `use` before the start. */
  modules?: readonly SessionModule[];
  /** A dispatcher clock of the test's own. */
  dispatcherOptions?: { now?: Clock };
  /** Whether the user blocked the peer (`BlockedPeers`): asked at each offer, signal, link and envelope. */
  isBlockedPeer?: (peerId: string) => boolean;
}

/**
 * The front end's session while an unlocked identity is in use. It composes
 * the pieces and owns their lifetimes: the discovery client, the peer links,
 * the dispatcher, and the modules, its own (key exchange, own-device gate,
 * presence, known servers, reachability log, site id) and the domain ones,
 * whose handlers and phase steps it collects and runs in its order.
 */
export class ClientSession {
  private current: SessionState = INITIAL_SESSION_STATE;
  private readonly events: EventStore = createEventStore();
  private readonly call: NativeInvoke;
  private readonly storage: KeyValueStorage;
  private readonly servers: ServerList;
  private readonly timers: Timers;
  private readonly modules: SessionModule[] = [];
  private readonly keys: PeerKeys;
  private readonly gate: OwnDeviceGate;
  private readonly blocked: BlockedPeers;
  private readonly presence: PresenceTracker;
  private readonly presenceExchange: PresenceExchange;
  private readonly directory: PeerDirectory;
  private readonly reachability: ReachabilityLog;
  private readonly site: LocalSite;
  private readonly phases: SessionPhases;
  private readonly openings: LinkOpenings;
  private readonly dispatcher: MessageDispatcher;
  private client: DiscoveryClient | null = null;
  private links: ConnectionManager | null = null;
  private iceServerList: IceServerEntry[] = [];
  private localPeerId: string | null = null;
  private unwatch: () => void = () => {};
  private started = false;
  private isEnded = false;

  constructor(private readonly options: ClientSessionOptions = {}) {
    this.call = options.call ?? invoke;
    this.storage = options.storage ?? browserLocalStorage;
    this.servers = new ServerList(options.defaultServerUrl ?? DEFAULT_SERVER_URL, this.storage, log.discovery, () =>
      this.update({ serverListVersion: this.current.serverListVersion + 1 }),
    );
    this.timers = options.timers ?? browserTimers;
    this.keys = new PeerKeys({ call: this.call });
    this.keys.subscribe(() => this.update({ peerKeyVersion: this.keys.peerKeyVersion }));
    this.blocked = new BlockedPeers({
      isBlockedPeer: options.isBlockedPeer,
      localPeerId: () => this.localPeerId,
      closeLink: (peerId) => this.links?.closeAndRemove(peerId),
    });
    this.gate = new OwnDeviceGate({
      call: this.call,
      localPeerId: () => this.localPeerId,
      links: () => this.links,
      ended: () => this.isEnded,
      localSiteId: () => this.site.siteId,
      onProven: (peerId, proof) => {
        this.refreshLinked();
        this.phases.ownDeviceProven(peerId, proof);
        this.openings.resume(peerId);
      },
    });
    this.presence = new PresenceTracker(options.presence);
    this.presenceExchange = new PresenceExchange({
      tracker: this.presence,
      links: this.gate.senders,
      linkedPeers: () => this.links?.linkedPeers() ?? [],
      inNetworkMap: (peerId) => this.current.topology?.peers.some((p) => p.peerId === peerId) ?? false,
      onRemoteChange: () => this.update({ presenceVersion: this.current.presenceVersion + 1 }),
    });
    this.directory = new PeerDirectory({
      links: () => this.links,
      count: (name) => (options.countConnection ?? incrementCounter)(name),
      onChange: (view) => this.update(view),
    });
    this.reachability = new ReachabilityLog({
      timers: this.timers,
      acceptedContacts: () => this.acceptedContacts(),
      isListed: (peerId) => this.directory.isListed(peerId),
      isLinked: (peerId) => this.links?.isLinked(peerId) ?? false,
      connected: () => this.current.connected,
    });
    this.site = new LocalSite(this.call);
    this.phases = new SessionPhases(() => this.modules);
    this.openings = new LinkOpenings({
      phases: this.phases,
      heldLink: (peerId) => this.links?.get(peerId),
      stillOpen: (peerId, link) => !this.isEnded && this.links?.get(peerId) === link && this.links.isLinked(peerId),
      gate: this.gate,
    });
    this.dispatcher = new MessageDispatcher({ now: options.dispatcherOptions?.now });
    this.use(
      keyExchangeModule({
        keys: this.keys,
        call: this.call,
        localPeerId: () => this.localPeerId,
        displayName: (peerId) => this.directory.displayName(peerId),
        // Straight to the link: the key exchange goes before the own-device gate opens.
        sendRaw: (peerId, envelope) => this.links?.send(peerId, wire(envelope as unknown as Envelope)) ?? false,
      }),
      this.gate.module,
      this.site.module,
      knownServerSharing({
        servers: this.servers,
        links: this.gate.senders,
        isProvenOwnDevice: (peerId) => this.gate.isProvenOwnDevice(peerId),
        acceptedContacts: () => this.acceptedContacts(),
      }),
      this.presenceExchange.module,
      { begin: () => this.reachability.start(), end: () => this.reachability.stop() },
      ...(options.modules ?? []),
    );
  }

  /** Adds modules: their handlers, phase steps and key-exchange hooks. Only before the start. */
  use(...modules: SessionModule[]): void {
    if (this.started) throw new Error('session modules are added before the session starts');
    for (const module of modules) {
      if (module.handlers) this.dispatcher.register(module.handlers);
      if (module.keyExchange) this.keys.addHooks(module.keyExchange);
      this.modules.push(module);
    }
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

  /** The server the user last switched to, in normal form, or null. */
  get preferredServer(): string | null {
    return this.servers.readPreferred();
  }

  /** Forgets the learned servers: the list is the default server alone again. */
  readonly clearKnownServers = (): void => this.servers.clear();

  /** Forgets the preferred server: the next connection starts at the default. */
  readonly clearPreferredServer = (): void => this.servers.clearPreferred();

  /** The peer key map, the key exchange and the disputed keys. */
  get peerKeys(): PeerKeys {
    return this.keys;
  }

  /** The peer links (null until the identity is read). */
  get connections(): ConnectionManager | null {
    return this.links;
  }

  /** The links as senders see them: the unproven link to our own id carries nothing. */
  get senders(): PeerLinks {
    return this.gate.senders;
  }

  get presenceTracker(): PresenceTracker {
    return this.presence;
  }

  /** The local replication site id, once read. */
  get siteId(): string | null {
    return this.site.siteId;
  }

  /** The local replication site id once the start-up read it (null without one). */
  whenSiteIdRead(): Promise<string | null> {
    return this.site.whenRead();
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
  readonly getPeerPresence = (peerId: string): PresenceWord => this.presenceExchange.displayed(peerId);

  /** The peer announced itself as a bot. */
  readonly isBot = (peerId: string): boolean => this.presence.isBot(peerId);

  /** What sending operations receive. */
  sendContext(): SendContext {
    return { connMgr: this.gate.senders, identityRef: this.current.identity, peerX25519Ref: this.keys.map, wire };
  }

  /**
   * Start-up, each phase awaited before the next: the loads before the
   * identity, the identity, the loads after it, then the discovery
   * connection. Resolves with the identity, or null when there is none or the
   * session ended first (then nothing connects).
   */
  async start(): Promise<IdentityInfo | null> {
    if (this.isEnded || this.started) return null;
    this.started = true;
    this.phases.begin();
    const ended = () => this.isEnded;
    if (!(await this.phases.runStartup(PHASES_BEFORE_IDENTITY, ended))) return null;
    const identity = await readIdentity(this.call);
    if (identity === null || this.isEnded) return null;
    this.localPeerId = identity.public_key.toLowerCase();
    this.update({ identity });
    if (!(await this.phases.runStartup(PHASES_AFTER_IDENTITY, ended))) return null;
    this.connectDiscovery(identity);
    return identity;
  }

  /** Ends the session and undoes everything it started. */
  end(): void {
    if (this.isEnded) return;
    this.unwatch();
    this.client?.disconnect();
    this.links?.closeAll();
    this.dispatcher.destroy();
    this.isEnded = true;
    this.phases.end();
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

  /**
   * Takes a new display name into use: stored by the core (`update_display_name`,
   * whose error text rejects unchanged), then at once the name of our identity
   * (the footer, the sender name of new messages) and, through a new
   * registration, the name the discovery server lists us under.
   */
  async updateDisplayName(displayName: string): Promise<void> {
    await this.call('update_display_name', { displayName });
    const identity = this.current.identity;
    if (identity) this.update({ identity: { ...identity, display_name: displayName } });
    if (!this.isEnded) this.client?.updateDisplayName(displayName);
  }

  /** Hands one received data-channel message to the dispatcher; never throws. */
  receive(peerId: string, data: unknown): Promise<DispatchOutcome> {
    if (this.blocked.refuses(peerId)) return Promise.resolve('ignored');
    const ctx: DispatchContext = { localPeerId: this.localPeerId, ownDeviceProven: () => this.gate.mayCarry(peerId) };
    return this.gate.sequence(peerId, () => this.dispatcher.dispatch(ctx, peerId, data));
  }


  private connectDiscovery(identity: IdentityInfo): void {
    const cached = registrationPosition(this.options, this.storage);
    const client = new DiscoveryClient(identity.public_key, identity.display_name ?? '', this.discoveryHandlers(), cached, {
      storage: this.storage,
      log: { discovery: log.discovery, auth: log.auth },
      ...this.options.discovery,
      servers: this.servers,
      signChallenge: (nonceHex) => this.call('sign_key_exchange', { x25519PublicHex: nonceHex }),
    });
    this.client = client;
    this.links = new ConnectionManager({
      localPeerId: identity.public_key,
      localDeviceId: getOrCreateDeviceId(this.storage, this.options.discovery?.randomUUID),
      sendSignal: (target, payload) => client.sendSignal(target, payload),
      createPeerConnection: this.options.createPeerConnection,
      // Accepted contacts may use the peer connections kept back from strangers.
      isTrustedPeer: (peerId) => this.acceptedContacts().includes(peerId),
      isBlockedPeer: this.blocked.blocks,
      isListedPeer: (peerId) => this.directory.isListed(peerId),
      timers: this.timers,
      events: {
        onOpen: (peerId) => this.onLinkOpen(peerId),
        onClose: (peerId, reason) => this.onLinkClose(peerId, reason),
        onMessage: (peerId, data) => void this.receive(peerId, data),
        onTrack: (peerId, event) => this.phases.track(peerId, event),
        onConnectionsChanged: () => this.refreshLinked(),
        onLinkUp: (peerId) => this.onLinkUp(peerId),
      },
    });
    if (this.iceServerList.length > 0) this.links.setIceServers(this.iceServerList);
    this.watchPeers(client);
    client.connect();
    void sendPositionWhenFound(this.options, this.storage, client, () => this.isEnded);
  }

  /**
   * The discovery events this session acts on. The client answers the
   * server's challenge itself through `signChallenge` (on the socket that
   * asked, never on a later one), so there is no `onChallenge` here.
   */
  private discoveryHandlers(): DiscoveryHandlers {
    const live = <A extends unknown[]>(handle: (...args: A) => void) => (...args: A) => {
      if (!this.isEnded) handle(...args);
    };
    return {
      onConnected: (url) => this.onConnected(url),
      onReconnecting: (attempt) => this.update({ reconnectAttempt: attempt }),
      onDisconnected: () => this.update({ connected: false }),
      onNetworkMap: (topology) => {
        this.update({ topology });
        this.servers.addFromTopology(topology);
      },
      onPeerList: live((peers) => this.directory.onPeerList(peers)),
      onPeerJoined: live((peer) => this.directory.onPeerJoined(peer)),
      onPeerLeft: live((peerId) => this.directory.onPeerLeft(peerId)),
      onSignal: live((fromPeerId, payload) => void this.links?.handleSignal(fromPeerId, payload)),
      onIceServers: (servers) => {
        this.iceServerList = [...servers];
        this.links?.setIceServers(servers);
      },
    };
  }

  /** Keeps the discovery client's watch list to the modules' peers as they change. */
  private watchPeers(client: DiscoveryClient): void {
    const sources = this.modules.flatMap((m) => (m.watched ? [m.watched] : []));
    const update = () => {
      if (!this.isEnded) client.setWatchList(sources.flatMap((s) => [...s.peers()]));
    };
    const stops = sources.map((s) => s.subscribe(update));
    this.unwatch = () => stops.forEach((stop) => stop());
    update();
  }

  private onConnected(url: string): void {
    this.update({ connected: true, reconnectAttempt: 0, connectedServerUrl: url, hopping: false });
    this.reachability.afterConnect();
  }


  /** The link to the peer opened (the manager logged it and holds the link): its phases run. */
  private onLinkOpen(peerId: string): Promise<void> | undefined {
    if (this.isEnded) return undefined;
    this.refreshLinked();
    return this.openings.open(peerId);
  }

  /** A link that was down is up again: what was queued for the peer meanwhile goes out. */
  private onLinkUp(peerId: string): void {
    if (this.isEnded) return;
    this.refreshLinked();
    this.phases.startLinkOpen('flushQueued', peerId);
  }

  /** Runs once for every link that ends, whatever ended it (the manager logged it and forgot the link). */
  private onLinkClose(peerId: string, reason: CloseReason | undefined): void {
    this.phases.linkClose(peerId, reason);
    this.refreshLinked();
  }

  private refreshLinked(): void {
    const linked = new Set(this.links?.linkedPeers() ?? []);
    this.directory.noteLinked(linked);
    const before = this.current.connectedPeerIds;
    if (linked.size === before.size && [...linked].every((id) => before.has(id))) return;
    this.update({ connectedPeerIds: linked });
  }

  private acceptedContacts(): string[] {
    return this.modules.flatMap((m) => (m.acceptedContacts ? [...m.acceptedContacts()] : []));
  }

  private update(patch: Partial<SessionState>): void {
    // Events of a session that has ended must not redraw a screen that is gone.
    if (this.isEnded) return;
    this.current = { ...this.current, ...patch };
    this.events.notify();
  }
}
