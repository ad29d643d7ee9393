import { log } from '../../services/logger';
import { answerChallenge, type SignChallenge } from './challenge';
import {
  browserTimers,
  type KeyValueStorage,
  type NetLoggers,
  type TimerHandle,
  type Timers,
} from '../deps';
import { getOrCreateDeviceId } from './deviceId';
import {
  MAX_SIGNALING_TEXT,
  type GeoPoint,
  type IceServerEntry,
  type NetworkTopology,
  type PeerInfo,
  type SignalPayload,
} from './discoveryTypes';
import type { KnownServerSource } from './serverList';
import { interpretServerMessage, type ServerEvent } from './serverMessages';
import { normalizeWatchList, WatchListSender } from './watchList';

export const HEARTBEAT_TIMEOUT_MS = 30_000 + 10_000;
export const BACKOFF_BASE_MS = 1000;
export const BACKOFF_CAP_MS = 30_000;
/** Jitter is a whole number of milliseconds below this bound. */
export const JITTER_BOUND_MS = 500;
/**
 * How long a socket being replaced by a new registration stays open when the
 * server neither answers the new one with its peer list nor closes the old.
 */
export const RETIRE_TIMEOUT_MS = 10_000;

const SOCKET_OPEN = 1;

/** The part of a browser `WebSocket` the client uses. */
export interface DiscoverySocket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
}

export type DiscoverySocketConstructor = new (url: string) => DiscoverySocket;

export interface DiscoveryHandlers {
  onConnected?(serverUrl: string): void;
  onDisconnected?(): void;
  onReconnecting?(attempt: number): void;
  onChallenge?(nonce: string): void;
  onPeerList?(peers: PeerInfo[]): void;
  onPeerJoined?(peer: PeerInfo): void;
  onPeerLeft?(peerId: string): void;
  onSignal?(fromPeerId: string, payload: SignalPayload): void;
  onIceServers?(servers: IceServerEntry[]): void;
  onNetworkMap?(topology: NetworkTopology): void;
}

export interface DiscoveryClientDeps {
  /** The known-server list (default server first) and the preferred server. */
  servers: KnownServerSource;
  /** Holds the device id. */
  storage: KeyValueStorage;
  /**
   * Signs a challenge nonce (native `sign_key_exchange`). When given, the
   * client answers challenges itself; `onChallenge` is then only a notice.
   */
  signChallenge?: SignChallenge;
  log?: NetLoggers;
  timers?: Timers;
  /** Uniform in [0, 1); drives the reconnect jitter. */
  random?: () => number;
  WebSocket?: DiscoverySocketConstructor;
  randomUUID?: () => string;
  /** Shorter values let tests run the heartbeat and back-off quickly. */
  heartbeatTimeoutMs?: number;
  retireTimeoutMs?: number;
  backoffBaseMs?: number;
  backoffCapMs?: number;
}

/** Delay before reconnect attempt n (from 1), before jitter. */
export function backoffDelay(attempt: number, baseMs = BACKOFF_BASE_MS, capMs = BACKOFF_CAP_MS) {
  return Math.min(capMs, baseMs * 2 ** (attempt - 1));
}

/**
 * Where reconnect attempt n goes, given the position p of the server just
 * tried: the first attempt retries it, every later one moves to the next
 * entry, so a run of failures visits the whole list in turn.
 */
export function rotationIndex(positionTried: number, attempt: number, listLength: number) {
  if (listLength === 0) return 0;
  return (positionTried + (attempt > 1 ? 1 : 0)) % listLength;
}

/**
 * The one WebSocket connection to a discovery server: registration, the
 * server's challenge, presence and signalling relay, heartbeat, and
 * reconnection with back-off across the known servers.
 */
export class DiscoveryClient {
  private ws: DiscoverySocket | null = null;
  /**
   * The socket a new registration replaces (see `updateDisplayName`): it
   * still carries what we send and what arrives until the server has taken
   * the new registration.
   */
  private retiring: DiscoverySocket | null = null;
  /** The name the current socket registered with; null before it opened. */
  private registeredName: string | null = null;
  /** The server answered the current socket's registration with its peer list. */
  private listed = false;
  private heartbeatTimeout: TimerHandle | null = null;
  private reconnectTimeout: TimerHandle | null = null;
  private retireTimeout: TimerHandle | null = null;
  private shouldReconnect = true;
  private reconnectAttempt = 0;
  private serverIndex = 0;
  private currentServerUrl = '';
  private targetUrl: string | null = null;

  private readonly log: NetLoggers;
  private readonly timers: Timers;
  private readonly random: () => number;
  private readonly heartbeatTimeoutMs: number;
  private readonly retireTimeoutMs: number;
  private readonly backoffBaseMs: number;
  private readonly backoffCapMs: number;
  private readonly watch: WatchListSender;

  constructor(
    private readonly peerId: string,
    private displayName: string,
    private readonly handlers: DiscoveryHandlers,
    private geo: GeoPoint | null,
    private readonly deps: DiscoveryClientDeps,
  ) {
    this.log = deps.log ?? { discovery: log.discovery, auth: log.auth };
    this.timers = deps.timers ?? browserTimers;
    this.random = deps.random ?? Math.random;
    this.heartbeatTimeoutMs = deps.heartbeatTimeoutMs ?? HEARTBEAT_TIMEOUT_MS;
    this.retireTimeoutMs = deps.retireTimeoutMs ?? RETIRE_TIMEOUT_MS;
    this.backoffBaseMs = deps.backoffBaseMs ?? BACKOFF_BASE_MS;
    this.backoffCapMs = deps.backoffCapMs ?? BACKOFF_CAP_MS;
    this.watch = new WatchListSender(this.timers, (messages) => {
      for (const m of messages) this.sendOn(this.ws, m);
    });
  }

  /** The URL of the socket in use or last tried. */
  get serverUrl(): string {
    return this.currentServerUrl;
  }

  get isOpen(): boolean {
    return this.ws !== null && this.ws.readyState === SOCKET_OPEN;
  }

  connect(): void {
    this.shouldReconnect = true;
    // Keep a single socket and a single pending reconnect, whoever calls us.
    this.clearTimer('reconnectTimeout');
    this.abandonSocket();

    const servers = this.deps.servers.read();
    if (this.targetUrl === null && servers.length === 0) {
      this.log.discovery.warn('no server URLs available, skipping connection');
      return;
    }
    const url = this.chooseUrl(servers);
    this.currentServerUrl = url;
    this.log.discovery.info('connecting to', url);
    this.openSocket(url);
  }

  disconnect(): void {
    this.shouldReconnect = false;
    this.targetUrl = null;
    this.clearTimer('heartbeatTimeout');
    this.clearTimer('reconnectTimeout');
    this.dropRetiring();
    // The close event still arrives and reports onDisconnected.
    this.ws?.close();
  }

  connectToServer(url: string): void {
    this.targetUrl = url;
    this.abandonSocket();
    this.clearTimer('heartbeatTimeout');
    this.clearTimer('reconnectTimeout');
    this.connect();
  }

  /**
   * Takes a new display name into use at once: the client registers again on
   * a new socket to the same server and closes the old one when the server has
   * taken the new registration (a server replaces the old connection of the
   * same device without anyone seeing us leave). A socket still connecting, or
   * a reconnect to come, registers with the new name anyway.
   */
  updateDisplayName(displayName: string): void {
    this.displayName = displayName;
    // A swap in progress registers again when it is done, if the name moved on meanwhile.
    if (this.retiring !== null || !this.isOpen || this.registeredName === displayName) return;
    this.registerAgain();
  }

  /**
   * The peers we care about (our own id is always among them). A server that
   * offers watch lists then tells us only of them and of the peers that
   * watch us; one that does not is never sent the list.
   */
  setWatchList(peerIds: Iterable<string>): void {
    this.watch.set(normalizeWatchList(this.peerId, peerIds));
  }

  sendSignal(targetPeerId: string, payload: SignalPayload): void {
    this.send({ type: 'signal', targetPeerId, payload });
  }

  sendChallengeResponse(signatureHex: string): void {
    this.sendOn(this.ws, { type: 'challenge-response', signature: signatureHex.toLowerCase() });
  }

  /** A position known before the socket opens rides in the next `register`. */
  updateGeo(geo: GeoPoint | null): void {
    this.geo = geo;
    if (geo !== null && this.isOpen) this.send({ type: 'geo-update', geo });
  }

  send(message: object): void {
    // While a new registration is not taken yet, the old socket is the one the server listens to.
    const retiring = this.retiring !== null && this.retiring.readyState === SOCKET_OPEN;
    this.sendOn(retiring ? this.retiring : this.ws, message);
  }

  private sendOn(socket: DiscoverySocket | null, message: object): void {
    const text = JSON.stringify(message);
    if (text.length > MAX_SIGNALING_TEXT) {
      this.log.discovery.warn('outgoing signaling message too large, dropping');
      return;
    }
    // Nothing is queued: signalling is only useful while the server is there.
    if (socket === null || socket.readyState !== SOCKET_OPEN) return;
    socket.send(text);
  }

  private chooseUrl(servers: string[]): string {
    if (this.targetUrl !== null) {
      const target = this.targetUrl;
      this.targetUrl = null;
      return target;
    }
    // The preferred server stands in for the head of the list on a fresh
    // connection only; during a run of failures every entry gets its turn.
    // It is the user's own choice, so it is used even when the list leaves
    // it out (a server on this machine or the local network).
    if (this.serverIndex === 0 && this.reconnectAttempt === 0) {
      const preferred = this.deps.servers.readPreferred();
      if (preferred !== null) return preferred;
    }
    return servers[this.serverIndex % servers.length]!;
  }

  private openSocket(url: string): void {
    const SocketClass = this.deps.WebSocket ?? globalThis.WebSocket;
    let socket: DiscoverySocket;
    try {
      socket = new SocketClass(url);
    } catch (error) {
      // A URL the platform refuses counts as a failed connection.
      this.log.discovery.warn('could not open socket to', url, error);
      this.handleClose();
      return;
    }
    this.ws = socket;
    this.registeredName = null;
    this.listed = false;
    this.watch.reset();
    socket.onopen = () => this.handleOpen(url);
    socket.onmessage = (event) => this.handleText(socket, event.data);
    socket.onclose = () => this.handleClose();
    socket.onerror = () => {
      // The close event that follows does the work.
    };
    this.restartHeartbeat();
  }

  /** Detaches and closes the current socket (and one being replaced) so none of their events reach us. */
  private abandonSocket(): void {
    this.dropRetiring();
    const socket = this.ws;
    if (socket === null) return;
    this.ws = null;
    detachAndClose(socket);
  }

  /** Opens a new socket beside the open one, which retires once the new registration is taken. */
  private registerAgain(): void {
    const old = this.ws!;
    this.retiring = old;
    // The server closes the old connection once the new one replaced it.
    old.onclose = () => {
      if (this.retiring === old) this.dropRetiring();
    };
    this.ws = null;
    this.retireTimeout = this.timers.setTimeout(() => {
      this.retireTimeout = null;
      this.dropRetiring();
    }, this.retireTimeoutMs);
    this.openSocket(this.currentServerUrl);
  }

  /** The new registration was taken: the old socket closes, and a name changed meanwhile registers again. */
  private registrationTaken(socket: DiscoverySocket): void {
    if (socket !== this.ws || this.listed) return;
    this.listed = true;
    this.dropRetiring();
    if (this.registeredName !== null && this.registeredName !== this.displayName) this.registerAgain();
  }

  private dropRetiring(): void {
    this.clearTimer('retireTimeout');
    const socket = this.retiring;
    if (socket === null) return;
    this.retiring = null;
    detachAndClose(socket);
  }

  private handleOpen(url: string): void {
    this.reconnectAttempt = 0;
    this.serverIndex = 0;
    const deviceId = getOrCreateDeviceId(this.deps.storage, this.deps.randomUUID);
    this.registeredName = this.displayName;
    this.sendOn(this.ws, {
      type: 'register',
      peerId: this.peerId,
      displayName: this.displayName,
      deviceId,
      ...(this.geo !== null ? { geo: this.geo } : {}),
    });
    this.handlers.onConnected?.(url);
  }

  private handleClose(): void {
    this.clearTimer('heartbeatTimeout');
    this.clearTimer('reconnectTimeout');
    // A socket being replaced goes with its replacement; the reconnect registers afresh.
    this.dropRetiring();
    this.ws = null;
    this.handlers.onDisconnected?.();
    if (!this.shouldReconnect) return;

    const attempt = ++this.reconnectAttempt;
    const servers = this.deps.servers.read();
    const positionTried = servers.indexOf(this.currentServerUrl);
    let next: string;
    if (positionTried < 0 && attempt === 1 && this.currentServerUrl === this.deps.servers.readPreferred()) {
      // The preferred server outside the list (on this machine or the local
      // network) gets its one retry too; then the rotation starts at the head.
      next = this.currentServerUrl;
      this.targetUrl = next;
    } else {
      this.serverIndex = positionTried < 0 ? 0 : rotationIndex(positionTried, attempt, servers.length);
      next = servers[this.serverIndex] ?? '';
    }
    this.log.discovery.info('will try', `${next} (attempt #${attempt})`);
    this.handlers.onReconnecting?.(attempt);

    const jitter = Math.floor(this.random() * JITTER_BOUND_MS);
    const delay = backoffDelay(attempt, this.backoffBaseMs, this.backoffCapMs) + jitter;
    this.reconnectTimeout = this.timers.setTimeout(() => {
      this.reconnectTimeout = null;
      this.connect();
    }, delay);
  }

  private handleText(socket: DiscoverySocket, data: unknown): void {
    if (typeof data !== 'string') return; // the protocol uses text frames only
    if (data.length > MAX_SIGNALING_TEXT) {
      this.log.discovery.warn('rejected oversized signaling message');
      return;
    }
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch (error) {
      this.log.discovery.warn('failed to parse server message:', error);
      return;
    }
    const outcome = interpretServerMessage(message);
    if (outcome.kind === 'refused') this.log.discovery.warn(outcome.logText);
    if (outcome.kind === 'event') this.dispatch(socket, outcome.event);
  }

  private dispatch(socket: DiscoverySocket, event: ServerEvent): void {
    const h = this.handlers;
    switch (event.type) {
      case 'challenge':
        h.onChallenge?.(event.nonce);
        if (this.deps.signChallenge) this.answer(socket, event.nonce, this.deps.signChallenge);
        return;
      case 'peer-list':
        h.onPeerList?.(event.peers);
        return this.registrationTaken(socket);
      case 'peer-joined':
        return h.onPeerJoined?.(event.peer);
      case 'peer-left':
        return h.onPeerLeft?.(event.peerId);
      case 'signal':
        return h.onSignal?.(event.fromPeerId, event.payload);
      case 'ice-servers':
        return h.onIceServers?.(event.servers);
      case 'network-map':
        return h.onNetworkMap?.(event.topology);
      case 'ping':
        if (socket === this.ws) this.restartHeartbeat();
        return this.sendOn(socket, { type: 'pong' });
      case 'error':
        return this.log.discovery.error(event.message);
      case 'features':
        if (socket === this.ws && event.watch) this.watch.offer();
        return;
    }
  }

  /** Answers on the socket the challenge came from while it is the current one, never on a later one. */
  private answer(socket: DiscoverySocket, nonce: string, sign: SignChallenge): void {
    void answerChallenge(
      nonce,
      sign,
      (signature) => {
        if (this.ws === socket) this.sendChallengeResponse(signature);
      },
      this.log.auth,
    );
  }

  private restartHeartbeat(): void {
    this.clearTimer('heartbeatTimeout');
    this.heartbeatTimeout = this.timers.setTimeout(() => {
      this.heartbeatTimeout = null;
      this.log.discovery.warn('heartbeat timeout, closing');
      this.ws?.close();
    }, this.heartbeatTimeoutMs);
  }

  private clearTimer(name: 'heartbeatTimeout' | 'reconnectTimeout' | 'retireTimeout'): void {
    const handle = this[name];
    if (handle === null) return;
    this.timers.clearTimeout(handle);
    this[name] = null;
  }
}

function detachAndClose(socket: DiscoverySocket): void {
  socket.onopen = null;
  socket.onmessage = null;
  socket.onclose = null;
  socket.onerror = null;
  socket.close();
}
