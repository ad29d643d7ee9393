// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { STORAGE_KEYS } from '../../services/storageKeys';
import {
  ServerList,
  buildServerTree,
  knownServersMessage,
  urlsFromKnownServersMessage,
} from './serverList';
import { BrokenStorage, MemoryStorage, RecordingLog } from '../testing/fakes';

const DEFAULT = 'wss://main.example.net';

function setup(stored?: unknown) {
  const storage = new MemoryStorage();
  if (stored !== undefined) {
    storage.setItem(STORAGE_KEYS.knownServers, typeof stored === 'string' ? stored : JSON.stringify(stored));
  }
  const log = new RecordingLog();
  return { storage, log, list: new ServerList(DEFAULT, storage, log.discovery) };
}

const learned = (count: number) => Array.from({ length: count }, (_, i) => `wss://node${i}.example.org`);

describe('reading the known-server list', () => {
  it('puts the default first and keeps only valid, public, normalised, distinct entries', () => {
    const { list } = setup([
      'wss://B.example.org:443/path',
      42,
      'wss://main.example.net/',
      'ws://localhost:9000',
      'https://c.example.org',
      'wss://b.example.org',
      'ws://d.example.org:8080',
    ]);
    expect(list.read()).toEqual([DEFAULT, 'wss://b.example.org', 'ws://d.example.org:8080']);
  });

  it.each([
    ['not JSON', 'not json ['],
    ['a JSON object', { urls: ['wss://x.example.org'] }],
  ])('treats a stored value that is %s as empty', (_label, stored) => {
    expect(setup(stored).list.read()).toEqual([DEFAULT]);
  });

  it('still has the default when storage is unreadable', () => {
    const list = new ServerList(DEFAULT, new BrokenStorage(), new RecordingLog().discovery);
    expect(list.read()).toEqual([DEFAULT]);
    expect(() => list.add(['wss://x.example.org'])).not.toThrow();
  });

  it('clearing leaves the default alone', () => {
    const { list } = setup(learned(3));
    list.clear();
    expect(list.read()).toEqual([DEFAULT]);
  });
});

describe('adding servers', () => {
  it('stores the normal form without the default, and logs the new total', () => {
    const { list, storage, log } = setup();
    list.add(['wss://Node.EXAMPLE.org:443/ws?x=1', 'ws://localhost:1', 'wss://10.1.2.3', 'junk', DEFAULT]);
    expect(list.read()).toEqual([DEFAULT, 'wss://node.example.org']);
    expect(JSON.parse(storage.getItem(STORAGE_KEYS.knownServers)!)).toEqual(['wss://node.example.org']);
    expect(log.texts('discovery')).toEqual(['known servers: 2 total']);
  });

  it('writes and logs nothing when nothing new arrives', () => {
    const { list, storage, log } = setup(['wss://a.example.org']);
    list.add(['wss://A.example.org/', 'ws://127.0.0.1:5']);
    expect(storage.getItem(STORAGE_KEYS.knownServers)).toBe('["wss://a.example.org"]');
    expect(log.lines).toEqual([]);
  });

  it('adds nothing when 49 learned servers fill the list with the default', () => {
    const { list, log } = setup(learned(49));
    list.addFromTopology({
      servers: ['wss://new1.example.com', 'wss://new2.example.com', 'wss://new3.example.com'].map(
        (url) => ({ url, peerCount: 1, geo: null }),
      ),
      peers: [],
    });
    expect(list.read()).toHaveLength(50);
    expect(list.read()).not.toContain('wss://new1.example.com');
    expect(log.lines).toEqual([]);
  });

  it('fills up to 50 and stops', () => {
    const { list } = setup(learned(47));
    list.add(['wss://x1.example.com', 'wss://x2.example.com', 'wss://x3.example.com', 'wss://x4.example.com']);
    // 47 learned plus the default leave room for two.
    expect(list.read()).toHaveLength(50);
    expect(list.read().slice(-2)).toEqual(['wss://x1.example.com', 'wss://x2.example.com']);
  });
});

describe('known-servers peer message', () => {
  it('shares the whole list, default first, with protocol version 1', () => {
    expect(knownServersMessage([DEFAULT, 'wss://a.example.org'])).toEqual({
      type: 'known-servers',
      v: 1,
      urls: [DEFAULT, 'wss://a.example.org'],
    });
    expect(knownServersMessage([])).toBeNull();
  });

  it('drops a message of 101 URLs as a whole', () => {
    expect(urlsFromKnownServersMessage({ type: 'known-servers', urls: learned(101) })).toBeNull();
  });

  it('keeps the valid URLs of a message of 100', () => {
    const urls = [...learned(97), 'http://a.example.org', 'wss://', 'WSS://b.example.org'];
    expect(urlsFromKnownServersMessage({ urls })).toEqual(learned(97));
  });

  it.each([
    ['no urls', {}],
    ['urls not an array', { urls: 'wss://a.example.org' }],
    ['a non-string entry', { urls: ['wss://a.example.org', 7] }],
    ['not an object', null],
  ])('drops a message with %s', (_label, message) => {
    expect(urlsFromKnownServersMessage(message)).toBeNull();
  });
});

describe('preferred server', () => {
  it('stores the normal form', () => {
    const { list, storage } = setup();
    list.setPreferred('wss://Pref.example.org:443/x');
    expect(storage.getItem(STORAGE_KEYS.preferredServer)).toBe('wss://pref.example.org');
    expect(list.readPreferred()).toBe('wss://pref.example.org');
    list.clearPreferred();
    expect(list.readPreferred()).toBeNull();
  });

  it.each([
    ['this machine', 'ws://127.0.0.1:9091'],
    ['the local network', 'ws://192.168.1.20:9090'],
  ])('keeps a preferred server on %s, which the known list never holds', (_label, url) => {
    const { list } = setup();
    list.setPreferred(url);
    list.add([url]);
    expect(list.readPreferred()).toBe(url);
    expect(list.read()).toEqual([DEFAULT]);
  });

  it('reads a stored preferred value in normal form, and one that is no server URL as none', () => {
    const { list, storage } = setup();
    storage.setItem(STORAGE_KEYS.preferredServer, 'wss://Pref.Example.org:443/x');
    expect(list.readPreferred()).toBe('wss://pref.example.org');
    storage.setItem(STORAGE_KEYS.preferredServer, 'not a url');
    expect(list.readPreferred()).toBeNull();
  });

  it('refuses an invalid URL with a log line and keeps the old one', () => {
    const { list, log } = setup();
    list.setPreferred('wss://a.example.org');
    list.setPreferred('https://b.example.org');
    expect(list.readPreferred()).toBe('wss://a.example.org');
    expect(log.texts('discovery')).toEqual(['invalid preferred server url']);
  });
});

describe('buildServerTree', () => {
  it('lists known servers absent from the map with 0 peers, sorted by URL', () => {
    const topology = {
      servers: [
        { url: 'wss://z.example.org', peerCount: 4, geo: { lat: 1, lng: 2 }, version: '1.2' },
        { url: 'wss://b.example.org', peerCount: 2, geo: null },
      ],
      peers: [],
    };
    const tree = buildServerTree(topology, ['wss://b.example.org', 'wss://m.example.org']);
    expect(tree).toEqual([
      { url: 'wss://b.example.org', peerCount: 2, geo: null },
      { url: 'wss://m.example.org', peerCount: 0, geo: null },
      { url: 'wss://z.example.org', peerCount: 4, geo: { lat: 1, lng: 2 }, version: '1.2' },
    ]);
  });

  it('shows the known servers before any map arrives', () => {
    expect(buildServerTree(null, ['wss://b.example.org', 'wss://a.example.org']).map((s) => s.url)).toEqual([
      'wss://a.example.org',
      'wss://b.example.org',
    ]);
  });
});
