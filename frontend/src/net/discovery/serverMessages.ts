import {
  MAX_LIST_LENGTH,
  type GeoPoint,
  type IceServerEntry,
  type NetworkTopology,
  type PeerInfo,
  type SignalPayload,
} from './discoveryTypes';
import { isValidSignalPayload } from './signalPayload';

/** A server message that passed its checks, ready for the matching handler. */
export type ServerEvent =
  | { type: 'challenge'; nonce: string }
  | { type: 'peer-list'; peers: PeerInfo[] }
  | { type: 'peer-joined'; peer: PeerInfo }
  | { type: 'peer-left'; peerId: string }
  | { type: 'signal'; fromPeerId: string; payload: SignalPayload }
  | { type: 'ice-servers'; servers: IceServerEntry[] }
  | { type: 'network-map'; topology: NetworkTopology }
  | { type: 'ping' }
  | { type: 'error'; message: string }
  /** What the server offers beyond the base protocol; only `watch: true` means anything. */
  | { type: 'features'; watch: boolean };

/**
 * What to do with one parsed server message: act on an event, log a refusal
 * under `discovery`, or drop it silently (unknown types, malformed
 * `ice-servers` and `error`).
 */
export type Interpretation =
  | { kind: 'event'; event: ServerEvent }
  | { kind: 'refused'; logText: string }
  | { kind: 'ignored' };

type Fields = Record<string, unknown>;

const isRecord = (v: unknown): v is Fields =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const isString = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number';

/**
 * A peer id as the server names it: 64 hex digits (an Ed25519 public key).
 * It is taken in lower case, the form every other part of the client uses,
 * so one peer never appears under two spellings.
 */
const isPeerId = (v: unknown): v is string => isString(v) && /^[0-9a-fA-F]{64}$/.test(v);
const peerIdOf = (v: string): string => v.toLowerCase();

const event = (e: ServerEvent): Interpretation => ({ kind: 'event', event: e });
const refused = (logText: string): Interpretation => ({ kind: 'refused', logText });
const IGNORED: Interpretation = { kind: 'ignored' };

function isPeerInfo(v: unknown): v is PeerInfo {
  return isRecord(v) && isPeerId(v.peerId) && isString(v.fingerprint) && isString(v.displayName);
}

/** The field must be present: an absent `geo` is malformed, a null one means "unknown". */
function hasNullableGeo(entry: Fields): boolean {
  if (!('geo' in entry)) return false;
  const geo = entry.geo;
  return geo === null || (isRecord(geo) && isNumber(geo.lat) && isNumber(geo.lng));
}

function isServerNode(v: unknown): boolean {
  return (
    isRecord(v) &&
    isString(v.url) &&
    isNumber(v.peerCount) &&
    hasNullableGeo(v) &&
    (v.version === undefined || isString(v.version))
  );
}

function isTopologyPeer(v: unknown): boolean {
  return (
    isRecord(v) &&
    isPeerId(v.peerId) &&
    isString(v.displayName) &&
    isString(v.fingerprint) &&
    isString(v.serverUrl) &&
    hasNullableGeo(v)
  );
}

const isBoundedArray = (v: unknown): v is unknown[] =>
  Array.isArray(v) && v.length <= MAX_LIST_LENGTH;

function isTopology(v: unknown): v is NetworkTopology {
  return (
    isRecord(v) &&
    isBoundedArray(v.servers) &&
    isBoundedArray(v.peers) &&
    v.servers.every(isServerNode) &&
    v.peers.every(isTopologyPeer)
  );
}

/**
 * A position the map can place: finite degrees within range. JSON's `1e999`
 * reads as Infinity and passes the numeric check above, so a position that
 * is not finite or out of range counts as unknown rather than refusing the
 * whole map.
 */
export function usableGeo(geo: GeoPoint | null): GeoPoint | null {
  if (geo === null) return null;
  const { lat, lng } = geo;
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) return null;
  if (lat < -90 || lat > 90 || lng < -180 || lng > 180) return null;
  return { lat, lng };
}

/** A server's peer count as the screens show it: a finite whole number from 0, else 0. */
export function usablePeerCount(count: number): number {
  return Number.isInteger(count) && count >= 0 ? count : 0;
}

/** Copies only the known fields so stray server data does not travel further. */
const pickGeo = usableGeo;

function pickTopology(t: NetworkTopology): NetworkTopology {
  return {
    servers: t.servers.map((s) => ({
      url: s.url,
      peerCount: usablePeerCount(s.peerCount),
      geo: pickGeo(s.geo),
      ...(s.version === undefined ? {} : { version: s.version }),
    })),
    peers: t.peers.map((p) => ({
      peerId: peerIdOf(p.peerId),
      displayName: p.displayName,
      fingerprint: p.fingerprint,
      serverUrl: p.serverUrl,
      geo: pickGeo(p.geo),
    })),
  };
}

const pickPeer = (p: PeerInfo): PeerInfo => ({
  peerId: peerIdOf(p.peerId),
  fingerprint: p.fingerprint,
  displayName: p.displayName,
});

/** Checks one parsed server message against the rules for its `type`. */
export function interpretServerMessage(message: unknown): Interpretation {
  if (!isRecord(message)) return IGNORED;
  switch (message.type) {
    case 'challenge':
      return isString(message.nonce)
        ? event({ type: 'challenge', nonce: message.nonce })
        : refused('invalid challenge payload');
    case 'peer-list':
      if (!isBoundedArray(message.peers)) return refused('invalid peer-list payload');
      if (!message.peers.every(isPeerInfo)) return refused('invalid peer-list entries');
      return event({ type: 'peer-list', peers: message.peers.map(pickPeer) });
    case 'peer-joined':
      return isPeerInfo(message.peer)
        ? event({ type: 'peer-joined', peer: pickPeer(message.peer) })
        : refused('invalid peer-joined payload');
    case 'peer-left':
      return isPeerId(message.peerId)
        ? event({ type: 'peer-left', peerId: peerIdOf(message.peerId) })
        : refused('invalid peer-left payload');
    case 'signal':
      return isPeerId(message.fromPeerId) && isValidSignalPayload(message.payload)
        ? event({ type: 'signal', fromPeerId: peerIdOf(message.fromPeerId), payload: message.payload })
        : refused('invalid signal payload');
    case 'ice-servers':
      return Array.isArray(message.servers)
        ? event({ type: 'ice-servers', servers: message.servers as IceServerEntry[] })
        : IGNORED;
    case 'network-map':
      return isTopology(message.topology)
        ? event({ type: 'network-map', topology: pickTopology(message.topology) })
        : refused('invalid network-map payload');
    case 'ping':
      return event({ type: 'ping' });
    case 'error':
      return isString(message.message) ? event({ type: 'error', message: message.message }) : IGNORED;
    case 'features':
      return event({ type: 'features', watch: message.watch === true });
    default:
      return IGNORED;
  }
}
