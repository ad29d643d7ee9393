import type { CloseReason } from '../net/peer/connectionManager';
import type { HandlerTable } from './dispatcher';
import type { KeyExchangeHooks } from './keyExchange';

/**
 * Start-up phases, in the order the session runs them, each awaited before
 * the next. Between `loadWatermarks` and `loadLocalKey` the session reads the
 * identity itself (without one, nothing after it runs); after `finishLoads`
 * it connects to the discovery server.
 */
export const STARTUP_PHASES = [
  /** Groups and their keys. */
  'loadGroups',
  /** The message history. */
  'loadHistory',
  /** Contacts, then their one-time migration. */
  'loadContacts',
  /** The replication watermarks. */
  'loadWatermarks',
  /** Our X25519 key, into the peer key map under our own id. */
  'loadLocalKey',
  /** The pinned peer keys. */
  'loadPinnedKeys',
  /** The local replication site id. */
  'loadSiteId',
  /** Loads that went on in the background finish: no peer can reach us before. */
  'finishLoads',
] as const;
export type StartupPhase = (typeof STARTUP_PHASES)[number];

/** The phases that run before the identity is read. */
export const PHASES_BEFORE_IDENTITY: readonly StartupPhase[] = ['loadGroups', 'loadHistory', 'loadContacts', 'loadWatermarks'];
export const PHASES_AFTER_IDENTITY: readonly StartupPhase[] = ['loadLocalKey', 'loadPinnedKeys', 'loadSiteId', 'finishLoads'];

/**
 * Link-open phases, in order. The first two are awaited: our key goes out
 * before anything else on a new link (a peer may drop what comes before it),
 * and on a link keyed by our own id the device proof follows it. The others
 * are started one after another without waiting; their envelopes may leave
 * in another order when a step waits for a native call.
 */
export const LINK_OPEN_PHASES = [
  'sendKeyExchange',
  /** Our own second device proves itself; everything after waits for its proof. */
  'proveOwnDevice',
  /** History catch-up: replication, or the id-based sync without it. */
  'startCatchUp',
  'shareKnownServers',
  'resendGroupKeys',
  /** A pending contact request of ours, or the repeated acceptance of theirs. */
  'repeatContactMessages',
  'announcePresence',
  'flushQueued',
  'resumeTransfers',
] as const;
export type LinkOpenPhase = (typeof LINK_OPEN_PHASES)[number];

/** The link-open phases the session waits for before it starts the others. */
export const AWAITED_LINK_OPEN_PHASES: readonly LinkOpenPhase[] = ['sendKeyExchange', 'proveOwnDevice'];

/** A link-open step; a returned promise is watched for a rejection ("onOpen error:"). */
export type LinkOpenStep = (peerId: string) => unknown;

/** A module's share of the peers we care about. */
export interface WatchedPeers {
  peers(): Iterable<string>;
  subscribe(callback: () => void): () => void;
}

/**
 * What one module (conversations, trust, groups, replication, transfers,
 * calls, and the session's own pieces) plugs into the session. Each module
 * is built with what it needs; the session only collects these and runs
 * them in its order.
 */
export interface SessionModule {
  /** Envelope handlers by type; each type is owned by one module. */
  handlers?: HandlerTable;
  startup?: Partial<Record<StartupPhase, () => Promise<void> | void>>;
  linkOpen?: Partial<Record<LinkOpenPhase, LinkOpenStep>>;
  /** Runs once on every close of a peer's link, whatever closed it. */
  linkClose?: (peerId: string, reason: CloseReason | undefined) => void;
  /** A remote media track arrived on the peer's link. */
  onTrack?: (peerId: string, event: RTCTrackEvent) => void;
  /** Our other device proved itself on the link held now; `siteId`: the replication site id its proof named. */
  ownDeviceProven?: (peerId: string, proof: { siteId?: string }) => void;
  keyExchange?: KeyExchangeHooks;
  /** Accepted contacts: they may share known servers and are watched by the reachability log. */
  acceptedContacts?: () => readonly string[];
  /** Peers the discovery server is to watch for us (contacts, requests, group members), and when they change. */
  watched?: WatchedPeers;
  /** Runs when the start-up begins, alongside its phases (timers, listeners). */
  begin?: () => void;
  /** Undoes `begin` when the session ends. */
  end?: () => void;
}
