import { STORAGE_KEYS } from '../../services/storageKeys';
import {
  readStored,
  removeStored,
  writeStored,
  type CategoryLogger,
  type KeyValueStorage,
} from '../deps';
import type { NetworkTopology, ServerNode } from './discoveryTypes';
import { isPrivateServerUrl, isValidServerUrl, normalizeServerUrl } from './serverUrl';

/** Most entries in the known-server list, the default server included. */
export const MAX_KNOWN_SERVERS = 50;
/** Most URLs taken from one `known-servers` peer message. */
export const MAX_URLS_PER_PEER_MESSAGE = 100;

/** What the discovery client needs to choose where to connect. */
export interface KnownServerSource {
  /** Default server first, then the learned servers, all in normal form. */
  read(): string[];
  /** The user's chosen server in normal form, on any host; it need not be in `read()`. */
  readPreferred(): string | null;
}

/**
 * The known discovery servers and the user's preferred one, persisted in
 * local storage. The default server always heads the list and is never
 * stored; the list only grows until it is cleared.
 */
export class ServerList implements KnownServerSource {
  private readonly defaultServer: string;

  /** `onChange` runs after every stored change of the list or of the preferred server. */
  constructor(
    defaultServerUrl: string,
    private readonly storage: KeyValueStorage,
    private readonly log: CategoryLogger,
    private readonly onChange: () => void = () => {},
  ) {
    this.defaultServer = normalizeServerUrl(defaultServerUrl) ?? defaultServerUrl;
  }

  read(): string[] {
    const list = [this.defaultServer];
    for (const url of this.readStoredUrls()) {
      const normal = normalizeServerUrl(url);
      if (normal === null || isPrivateServerUrl(normal) || list.includes(normal)) continue;
      list.push(normal);
    }
    return list;
  }

  /** Appends the new, valid, public URLs in order until the list is full. */
  add(urls: readonly unknown[]): void {
    const list = this.read();
    const present = new Set(list);
    let appended = false;
    for (const url of urls) {
      if (list.length >= MAX_KNOWN_SERVERS) break;
      const normal = normalizeServerUrl(url);
      if (normal === null || isPrivateServerUrl(normal) || present.has(normal)) continue;
      list.push(normal);
      present.add(normal);
      appended = true;
    }
    if (!appended) return;
    writeStored(this.storage, STORAGE_KEYS.knownServers, JSON.stringify(list.slice(1)));
    this.log.info('known servers:', list.length, 'total');
    this.onChange();
  }

  clear(): void {
    removeStored(this.storage, STORAGE_KEYS.knownServers);
    this.onChange();
  }

  /**
   * The server the user chose, in normal form, whatever its host: unlike
   * the servers learned from others it may be on this machine or the local
   * network. A stored value that is not a valid URL counts as none.
   */
  readPreferred(): string | null {
    const stored = readStored(this.storage, STORAGE_KEYS.preferredServer);
    return stored === null || stored === '' ? null : normalizeServerUrl(stored);
  }

  setPreferred(url: string): void {
    const normal = normalizeServerUrl(url);
    if (normal === null) {
      this.log.warn('invalid preferred server url');
      return;
    }
    writeStored(this.storage, STORAGE_KEYS.preferredServer, normal);
    this.onChange();
  }

  clearPreferred(): void {
    removeStored(this.storage, STORAGE_KEYS.preferredServer);
    this.onChange();
  }

  /** Adds the URL of every server named in a network map. */
  addFromTopology(topology: NetworkTopology): void {
    this.add(topology.servers.map((server) => server.url));
  }

  /** The stored entries, skipping a value that is not a JSON array. */
  private readStoredUrls(): unknown[] {
    const raw = readStored(this.storage, STORAGE_KEYS.knownServers);
    if (raw === null) return [];
    try {
      const parsed: unknown = JSON.parse(raw);
      return Array.isArray(parsed) ? parsed : [];
    } catch {
      return [];
    }
  }
}

/** The peer message that shares our list; null when there is nothing to share. */
export function knownServersMessage(
  list: readonly string[],
): { type: 'known-servers'; v: 1; urls: string[] } | null {
  return list.length === 0 ? null : { type: 'known-servers', v: 1, urls: [...list] };
}

/**
 * The valid URLs of a received `known-servers` message, or null when the
 * message is malformed (not an array of at most 100 strings) and must be
 * dropped as a whole.
 */
export function urlsFromKnownServersMessage(message: unknown): string[] | null {
  if (typeof message !== 'object' || message === null) return null;
  const urls = (message as { urls?: unknown }).urls;
  if (!Array.isArray(urls) || urls.length > MAX_URLS_PER_PEER_MESSAGE) return null;
  if (!urls.every((u): u is string => typeof u === 'string')) return null;
  return urls.filter(isValidServerUrl);
}

/**
 * Rows of the sidebar's server tree: the map's servers plus every known
 * server missing from it (no position, no peers, no version), by URL.
 */
export function buildServerTree(
  topology: NetworkTopology | null,
  knownServers: readonly string[],
  compare: (a: string, b: string) => number = (a, b) => a.localeCompare(b),
): ServerNode[] {
  const servers = [...(topology?.servers ?? [])];
  const shown = new Set(servers.map((s) => s.url));
  for (const url of knownServers) {
    if (!shown.has(url)) servers.push({ url, peerCount: 0, geo: null });
  }
  return servers.sort((a, b) => compare(a.url, b.url));
}
