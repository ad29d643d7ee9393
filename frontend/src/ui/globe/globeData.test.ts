// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { NetworkTopology, ServerNode, TopologyPeer } from '../../messaging/network';
import { buildGlobeData, cutLabel, MAX_ARC_SERVERS, type GlobeViewer } from './globeData';
import { offsetPosition } from './peerOffset';

const ME = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const A = 'wss://a.example.org';
const B = 'wss://b.example.org';
const server = (url: string, geo: ServerNode['geo'], peerCount = 1): ServerNode => ({ url, peerCount, geo });
const peer = (peerId: string, serverUrl: string, geo: TopologyPeer['geo'], displayName = 'bob'): TopologyPeer => ({
  peerId,
  displayName,
  fingerprint: peerId.slice(-6),
  serverUrl,
  geo,
});
const viewer: GlobeViewer = { localPeerId: ME, connectedServerUrl: A };
const build = (topology: NetworkTopology, v = viewer) => buildGlobeData(topology, v);

describe('buildGlobeData', () => {
  it('draws servers and peers with positions, their arcs and the local dot', () => {
    const data = build({
      servers: [server(A, { lat: 50, lng: 8 }, 2), server(B, { lat: -33, lng: 151 }, 0), server('wss://c.example.org', null)],
      peers: [peer(ME, A, { lat: 48, lng: 2 }, 'me'), peer(BOB, B, { lat: 40, lng: -74 }), peer('c'.repeat(64), A, null)],
    });
    expect(data.servers.map((s) => s.label)).toEqual(['a.example.org (2 peers)', 'b.example.org (0 peers)']);
    expect(data.peers.map((p) => [p.label, p.local])).toEqual([
      [`me (${ME.slice(-6)})`, true],
      [`bob (${BOB.slice(-6)})`, false],
    ]);
    const mine = offsetPosition(ME, { lat: 48, lng: 2 });
    expect(data.peers[0]).toMatchObject(mine);
    expect(data.focus).toEqual(mine);
    expect(data.arcs).toEqual([
      { kind: 'peer', startLat: mine.lat, startLng: mine.lng, endLat: 50, endLng: 8 },
      { kind: 'peer', ...{ startLat: data.peers[1]!.lat, startLng: data.peers[1]!.lng }, endLat: -33, endLng: 151 },
      { kind: 'server', startLat: 50, startLng: 8, endLat: -33, endLng: 151 },
    ]);
  });

  it.each([
    ['is placed', { lat: 48, lng: 2 }, 'own dot'],
    ['has no position', null, 'server'],
    ['has an infinite position', { lat: Number.POSITIVE_INFINITY, lng: 2 }, 'server'],
    ['has latitude 91', { lat: 91, lng: 2 }, 'server'],
  ] as const)('turns to the local peer when it %s, else to its server', (_label, geo, target) => {
    const data = build({ servers: [server(A, { lat: 50, lng: 8 })], peers: [peer(ME, A, geo)] });
    expect(data.focus).toEqual(target === 'server' ? { lat: 50, lng: 8 } : offsetPosition(ME, geo!));
  });

  it('turns to the connected server when the local peer is not on the map', () => {
    const data = build({ servers: [server(A, { lat: 50, lng: 8 }), server(B, { lat: 1, lng: 2 })], peers: [] }, { localPeerId: ME, connectedServerUrl: B });
    expect(data.focus).toEqual({ lat: 1, lng: 2 });
  });

  it.each([
    ['an infinite longitude', { lat: 1, lng: Number.NEGATIVE_INFINITY }],
    ['NaN', { lat: Number.NaN, lng: 1 }],
    ['longitude 180.5', { lat: 1, lng: 180.5 }],
    ['latitude -90.5', { lat: -90.5, lng: 1 }],
  ])('leaves out servers and peers with %s', (_label, geo) => {
    const data = build({ servers: [server(A, geo)], peers: [peer(BOB, A, geo)] });
    expect(data).toEqual({ servers: [], peers: [], arcs: [], focus: null });
  });

  it('shows a peer count that is not a finite whole number from 0 as 0', () => {
    const counts = [Number.POSITIVE_INFINITY, -3, 1.5, Number.NaN, 7];
    const data = build({ servers: counts.map((n, i) => server(`wss://s${i}.example.org`, { lat: 0, lng: i }, n)), peers: [] });
    expect(data.servers.map((s) => s.label)).toEqual([0, 0, 0, 0, 7].map((n, i) => `s${i}.example.org (${n} peers)`));
  });

  it('cuts labels at 50 code units as text, markup and all', () => {
    const name = '<img src=x onerror=alert(1)>'.repeat(3);
    const data = build({ servers: [server(`wss://${'x'.repeat(80)}.org`, { lat: 0, lng: 0 })], peers: [peer(BOB, A, { lat: 0, lng: 0 }, name)] });
    expect(data.peers[0]!.label).toBe(name.slice(0, 50));
    expect(data.servers[0]!.label).toBe('x'.repeat(50));
  });

  it.each([
    ['a short text', 'bob', 'bob'],
    ['exactly 50', 'x'.repeat(50), 'x'.repeat(50)],
    ['an emoji across the cut', `${'x'.repeat(49)}😀`, 'x'.repeat(49)],
    ['an emoji before the cut', `${'x'.repeat(48)}😀yy`, `${'x'.repeat(48)}😀`],
  ])('cutLabel keeps %s whole', (_label, text, expected) => {
    expect(cutLabel(text)).toBe(expected);
  });

  it('joins only the first 64 servers by URL: 100 servers give 64 × 63 / 2 server arcs', () => {
    const urls = Array.from({ length: 100 }, (_, i) => `wss://n${String(99 - i).padStart(3, '0')}.example.org`);
    const data = build({ servers: urls.map((url, i) => server(url, { lat: i % 80, lng: i })), peers: [] }, { localPeerId: ME, connectedServerUrl: null });
    const serverArcs = data.arcs.filter((a) => a.kind === 'server');
    expect(serverArcs).toHaveLength((MAX_ARC_SERVERS * (MAX_ARC_SERVERS - 1)) / 2);
    // n000 .. n063 are the first 64 by URL; n064 and later take part in none.
    const joined = new Set(serverArcs.flatMap((a) => [a.startLng, a.endLng]));
    const lngOf = (n: number) => urls.indexOf(`wss://n${String(n).padStart(3, '0')}.example.org`);
    expect(joined.has(lngOf(63))).toBe(true);
    expect(joined.has(lngOf(64))).toBe(false);
    expect(joined.size).toBe(64);
  });

  it('takes a peer to its server whatever the spelling of the server URL', () => {
    const data = build({ servers: [server('wss://A.example.org:443', { lat: 5, lng: 5 })], peers: [peer(BOB, A, { lat: 0, lng: 0 })] });
    expect(data.arcs.filter((a) => a.kind === 'peer')).toHaveLength(1);
  });
});
