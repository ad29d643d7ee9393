// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { interpretServerMessage } from './serverMessages';
import { isValidSignalPayload } from './signalPayload';

const peer = (id: string) => ({ peerId: id, fingerprint: id.slice(-6), displayName: `user ${id}` });
const server = { url: 'wss://a.example.org', peerCount: 2, geo: { lat: 1.5, lng: -3 } };
const topologyPeer = { ...peer('p1'), serverUrl: 'wss://a.example.org', geo: null };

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
    ['signal without sender', { type: 'signal', payload: { type: 'offer', sdp: '' } }, 'invalid signal payload'],
    ['signal with bad payload', { type: 'signal', fromPeerId: 'a', payload: { type: 'offer' } }, 'invalid signal payload'],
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
  ])('%j -> %s', (payload, expected) => {
    expect(isValidSignalPayload(payload)).toBe(expected);
  });
});
