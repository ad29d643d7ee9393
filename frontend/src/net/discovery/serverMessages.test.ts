// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { NetworkTopology } from './discoveryTypes';
import { interpretServerMessage } from './serverMessages';
import { isValidSignalPayload } from './signalPayload';

/** A peer whose id is the hex label repeated to 64 digits. */
const peer = (label: string) => {
  const id = label.repeat(64 / label.length);
  return { peerId: id, fingerprint: id.slice(-6), displayName: `user ${label}` };
};
const server = { url: 'wss://a.example.org', peerCount: 2, geo: { lat: 1.5, lng: -3 } };
const topologyPeer = { ...peer('c1'), serverUrl: 'wss://a.example.org', geo: null };
const offer = { type: 'offer', sdp: 'v=0' };
const UPPER_ID = 'AB'.repeat(32);

const refusedWith = (message: unknown) => {
  const outcome = interpretServerMessage(message);
  return outcome.kind === 'refused' ? outcome.logText : outcome.kind;
};

describe('server message checks', () => {
  it.each([
    ['challenge without nonce', { type: 'challenge' }, 'invalid challenge payload'],
    ['challenge with numeric nonce', { type: 'challenge', nonce: 12 }, 'invalid challenge payload'],
    ['peer-list without array', { type: 'peer-list', peers: {} }, 'invalid peer-list payload'],
    ['peer-list of 5 001', { type: 'peer-list', peers: Array(5001).fill(peer('a')) }, 'invalid peer-list payload'],
    [
      'peer-list entry without fingerprint',
      { type: 'peer-list', peers: [peer('a'), { peerId: 'b', displayName: 'b' }] },
      'invalid peer-list entries',
    ],
    ['peer-list null entry', { type: 'peer-list', peers: [null] }, 'invalid peer-list entries'],
    ['peer-joined with numeric name', { type: 'peer-joined', peer: { ...peer('a'), displayName: 1 } }, 'invalid peer-joined payload'],
    ['peer-left without id', { type: 'peer-left' }, 'invalid peer-left payload'],
    ['peer-list entry with a 63-digit id', { type: 'peer-list', peers: [{ ...peer('a'), peerId: 'a'.repeat(63) }] }, 'invalid peer-list entries'],
    ['peer-list entry with a 65-digit id', { type: 'peer-list', peers: [{ ...peer('a'), peerId: 'a'.repeat(65) }] }, 'invalid peer-list entries'],
    ['peer-joined with a non-hex id', { type: 'peer-joined', peer: { ...peer('a'), peerId: 'g'.repeat(64) } }, 'invalid peer-joined payload'],
    ['peer-joined with a padded id', { type: 'peer-joined', peer: { ...peer('a'), peerId: ` ${'a'.repeat(63)}` } }, 'invalid peer-joined payload'],
    ['peer-left with a name for an id', { type: 'peer-left', peerId: 'alice' }, 'invalid peer-left payload'],
    ['signal from a non-hex sender', { type: 'signal', fromPeerId: 'x'.repeat(64), payload: offer }, 'invalid signal payload'],
    [
      'network-map peer with a short id',
      { type: 'network-map', topology: { servers: [], peers: [{ ...topologyPeer, peerId: 'abc' }] } },
      'invalid network-map payload',
    ],
    ['signal without sender', { type: 'signal', payload: { type: 'offer', sdp: '' } }, 'invalid signal payload'],
    ['signal with bad payload', { type: 'signal', fromPeerId: 'a'.repeat(64), payload: { type: 'offer' } }, 'invalid signal payload'],
    ['network-map without topology', { type: 'network-map' }, 'invalid network-map payload'],
    ['network-map without peers', { type: 'network-map', topology: { servers: [] } }, 'invalid network-map payload'],
    [
      'network-map server without geo field',
      { type: 'network-map', topology: { servers: [{ url: 'wss://a.example.org', peerCount: 0 }], peers: [] } },
      'invalid network-map payload',
    ],
    [
      'network-map server with string lat',
      { type: 'network-map', topology: { servers: [{ ...server, geo: { lat: '1', lng: 2 } }], peers: [] } },
      'invalid network-map payload',
    ],
    [
      'network-map server with numeric version',
      { type: 'network-map', topology: { servers: [{ ...server, version: 2 }], peers: [] } },
      'invalid network-map payload',
    ],
    [
      'network-map peer without serverUrl',
      { type: 'network-map', topology: { servers: [], peers: [{ ...peer('a'), geo: null }] } },
      'invalid network-map payload',
    ],
    [
      'network-map with 5 001 servers',
      { type: 'network-map', topology: { servers: Array(5001).fill(server), peers: [] } },
      'invalid network-map payload',
    ],
  ])('refuses %s', (_label, message, logText) => {
    expect(refusedWith(message)).toBe(logText);
  });

  it.each([
    ['unknown type', { type: 'welcome' }],
    ['no type', { nonce: 'ab' }],
    ['a JSON array', [1, 2]],
    ['a JSON number', 5],
    ['ice-servers without array', { type: 'ice-servers', servers: 'stun:x' }],
    ['error without text', { type: 'error', message: 404 }],
  ])('drops %s without a log line', (_label, message) => {
    expect(interpretServerMessage(message)).toEqual({ kind: 'ignored' });
  });

  it('accepts a peer list of exactly 5 000 entries', () => {
    const outcome = interpretServerMessage({ type: 'peer-list', peers: Array(5000).fill(peer('a')) });
    expect(outcome.kind).toBe('event');
  });

  it('accepts a network map whose geo is null and whose version is absent', () => {
    const topology = { servers: [{ ...server, geo: null }, { ...server, version: '1.0' }], peers: [topologyPeer] };
    expect(interpretServerMessage({ type: 'network-map', topology })).toEqual({
      kind: 'event',
      event: { type: 'network-map', topology },
    });
  });

  it.each([
    ['an infinite latitude (1e999 in JSON)', { lat: JSON.parse('1e999') as number, lng: 2 }, null],
    ['a negative infinite longitude', { lat: 1, lng: JSON.parse('-1e999') as number }, null],
    ['NaN', { lat: Number.NaN, lng: 0 }, null],
    ['latitude 90.5', { lat: 90.5, lng: 0 }, null],
    ['longitude -180.01', { lat: 0, lng: -180.01 }, null],
    ['the corners of the range', { lat: -90, lng: 180 }, { lat: -90, lng: 180 }],
    ['an ordinary position', { lat: 48.85, lng: 2.35 }, { lat: 48.85, lng: 2.35 }],
  ])('takes %s on the map as %j for servers and peers alike', (_label, geo, expected) => {
    const topology = { servers: [{ ...server, geo }], peers: [{ ...topologyPeer, geo }] };
    const outcome = interpretServerMessage({ type: 'network-map', topology });
    expect(outcome.kind).toBe('event');
    const map = (outcome as { event: { topology: NetworkTopology } }).event.topology;
    expect(map.servers[0]!.geo).toEqual(expected);
    expect(map.peers[0]!.geo).toEqual(expected);
  });

  it.each([
    [Number.POSITIVE_INFINITY, 0],
    [-1, 0],
    [2.5, 0],
    [Number.NaN, 0],
    [0, 0],
    [340, 340],
  ])('shows a peerCount of %s as %s', (peerCount, shown) => {
    const outcome = interpretServerMessage({ type: 'network-map', topology: { servers: [{ ...server, peerCount }], peers: [] } });
    expect((outcome as { event: { topology: NetworkTopology } }).event.topology.servers[0]!.peerCount).toBe(shown);
  });

  it('takes peer ids in lower case wherever the server names one', () => {
    const upper = { ...peer('a'), peerId: UPPER_ID };
    const lower = { ...upper, peerId: UPPER_ID.toLowerCase() };
    const events = [
      { type: 'peer-list', peers: [upper] },
      { type: 'peer-joined', peer: upper },
      { type: 'peer-left', peerId: UPPER_ID },
      { type: 'signal', fromPeerId: UPPER_ID, payload: offer },
      { type: 'network-map', topology: { servers: [], peers: [{ ...topologyPeer, peerId: UPPER_ID }] } },
    ].map((message) => interpretServerMessage(message));
    expect(events).toEqual([
      { kind: 'event', event: { type: 'peer-list', peers: [lower] } },
      { kind: 'event', event: { type: 'peer-joined', peer: lower } },
      { kind: 'event', event: { type: 'peer-left', peerId: lower.peerId } },
      { kind: 'event', event: { type: 'signal', fromPeerId: lower.peerId, payload: offer } },
      { kind: 'event', event: { type: 'network-map', topology: { servers: [], peers: [{ ...topologyPeer, peerId: lower.peerId }] } } },
    ]);
  });

  it('passes on only the known fields of a peer', () => {
    const outcome = interpretServerMessage({ type: 'peer-joined', peer: { ...peer('a'), isAdmin: true } });
    expect(outcome).toEqual({ kind: 'event', event: { type: 'peer-joined', peer: peer('a') } });
  });
});

describe('isValidSignalPayload', () => {
  it.each([
    [{ type: 'offer', sdp: 'v=0' }, true],
    [{ type: 'answer', sdp: '' }, true],
    [{ type: 'ice-candidate', candidate: 'candidate:1', sdpMid: '0', sdpMLineIndex: 0 }, true],
    [{ type: 'ice-candidate', candidate: 'candidate:1', sdpMid: null, sdpMLineIndex: null }, true],
    [{ type: 'offer', sdp: null }, false],
    [{ type: 'ice-candidate', candidate: 'c', sdpMLineIndex: 0 }, false],
    [{ type: 'ice-candidate', candidate: 'c', sdpMid: '0' }, false],
    [{ type: 'ice-candidate', candidate: 'c', sdpMid: '0', sdpMLineIndex: 0.5 }, false],
    [{ type: 'ice-candidate', candidate: 'c', sdpMid: 3, sdpMLineIndex: 0 }, false],
    [{ type: 'ice-candidate', candidate: null, sdpMid: '0', sdpMLineIndex: 0 }, false],
    [{ type: 'renegotiate', sdp: 'v=0' }, false],
    ['offer', false],
    // The own-device tag: optional, and a device id when present.
    [{ type: 'offer', sdp: '', fromDevice: '7d3c-9a_B' }, true],
    [{ type: 'answer', sdp: '', fromDevice: 'a', toDevice: 'd'.repeat(64) }, true],
    [{ type: 'ice-candidate', candidate: 'c', sdpMid: null, sdpMLineIndex: null, toDevice: 'x1' }, true],
    [{ type: 'offer', sdp: '', fromDevice: '' }, false],
    [{ type: 'offer', sdp: '', toDevice: 'd'.repeat(65) }, false],
    [{ type: 'offer', sdp: '', fromDevice: 'has space' }, false],
    [{ type: 'answer', sdp: '', toDevice: 7 }, false],
    [{ type: 'answer', sdp: '', fromDevice: null }, false],
  ])('%j -> %s', (payload, expected) => {
    expect(isValidSignalPayload(payload)).toBe(expected);
  });
});
