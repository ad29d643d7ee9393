import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NetworkTopology } from '../../messaging/network';
import type { NetworkApi } from '../chat/chatApi';
import { DiscoveryNodesSection } from '../settings/DiscoveryNodesSection';
import { NetworkSection } from '../sidebar/NetworkSection';
import { BOB, CAROL, fakeChat, ME, renderWith, type FakeChat } from '../testing/fakeChatApi';
import { NodeScreen } from './NodeScreen';

const DEFAULT = 'wss://primary.example.org';
const A = 'wss://a.example.org';
const B = 'wss://b.example.org:8080';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

/** A network api over a plain list, as the session's server list behaves. */
function fakeNetwork(chat: FakeChat, learned: string[] = [], preferred: string | null = null) {
  const state = { learned, preferred };
  const bump = () => chat.session.update((s) => ({ ...s, serverListVersion: s.serverListVersion + 1 }));
  const network: NetworkApi & { switchNode: ReturnType<typeof vi.fn> } = {
    knownServers: () => [DEFAULT, ...state.learned],
    preferredServer: () => state.preferred,
    switchNode: vi.fn((url: string) => {
      state.preferred = url;
      bump();
    }),
    clearKnownServers: () => {
      state.learned = [];
      bump();
    },
    clearPreferredServer: () => {
      state.preferred = null;
      bump();
    },
  };
  chat.api.network = network;
  return network;
}

const topology = (patch: Partial<NetworkTopology> = {}): NetworkTopology => ({
  servers: [
    { url: A, peerCount: 3, geo: { lat: 52.5201, lng: 13.4061 }, version: '1.2.0' },
    { url: B, peerCount: Number.POSITIVE_INFINITY, geo: null },
  ],
  peers: [
    { peerId: ME, displayName: 'me', fingerprint: ME.slice(-6), serverUrl: A, geo: null },
    { peerId: BOB, displayName: HOSTILE, fingerprint: BOB.slice(-6), serverUrl: A, geo: null },
    { peerId: CAROL, displayName: 'carol', fingerprint: CAROL.slice(-6), serverUrl: B, geo: null },
  ],
  ...patch,
});

afterEach(cleanup);

describe('the node screen', () => {
  const draw = (chat: FakeChat, url: string) =>
    renderWith(chat, <NodeScreen url={url} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);

  it('shows the connected server with its version, peers and position, and no Connect', () => {
    const chat = fakeChat({ topology: topology(), connectedServerUrl: A });
    fakeNetwork(chat);
    draw(chat, A);
    expect(screen.getByRole('heading', { name: 'Node Info' })).toBeTruthy();
    expect(screen.getByTestId('node-url').textContent).toBe(A);
    expect(screen.getByTestId('node-version').textContent).toBe('v1.2.0');
    expect(screen.getByTestId('node-peers').textContent).toBe('3 peers');
    expect(screen.getByTestId('node-location').textContent).toBe('52.52, 13.41');
    expect(screen.getByTestId('node-connected').textContent).toBe('Connected');
    expect(screen.queryByRole('button', { name: 'Connect' })).toBeNull();
  });

  it('moves to another server with Connect, which then reads Connected', () => {
    const chat = fakeChat({ topology: topology(), connectedServerUrl: A });
    const network = fakeNetwork(chat);
    draw(chat, B);
    expect(screen.getByTestId('node-peers').textContent).toBe('0 peers');
    expect(screen.getByTestId('node-location').textContent).toBe('Location unknown');
    expect(screen.queryByTestId('node-version')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    expect(network.switchNode).toHaveBeenCalledWith(B);
    act(() => chat.session.update((s) => ({ ...s, connectedServerUrl: B })));
    expect(screen.getByTestId('node-connected')).toBeTruthy();
  });

  it.each([
    ['a URL that is no server URL', 'https://a.example.org'],
    ['markup', `ws://${HOSTILE}`],
    ['a URL over 256 characters', `wss://${'x'.repeat(260)}.org`],
  ])('offers no Connect for %s and shows it as text', (_label, url) => {
    const chat = fakeChat({ topology: topology({ servers: [{ url, peerCount: 1, geo: { lat: Number.POSITIVE_INFINITY, lng: 0 } }] }), connectedServerUrl: A });
    fakeNetwork(chat);
    const view = draw(chat, url);
    expect(screen.getByTestId('node-url').textContent).toBe(url);
    expect(screen.getByTestId('node-location').textContent).toBe('Location unknown');
    expect(screen.queryByRole('button', { name: 'Connect' })).toBeNull();
    expect(view.container.querySelector('img')).toBeNull();
  });

  it('shows a known server that the map does not name with 0 peers and no position', () => {
    const chat = fakeChat({ topology: null, connectedServerUrl: DEFAULT });
    fakeNetwork(chat, ['wss://learned.example.org']);
    draw(chat, 'wss://learned.example.org');
    expect(screen.getByTestId('node-peers').textContent).toBe('0 peers');
    expect(screen.getByTestId('node-location').textContent).toBe('Location unknown');
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy();
  });
});

describe('the server tree', () => {
  const draw = (chat: FakeChat, onSelectNode = vi.fn()) =>
    renderWith(chat, <NetworkSection hidden={new Set()} selectedPeerId={null} showNobodyNote={false} onSelectPeer={() => {}} onSelectNode={onSelectNode} />);
  const servers = () => screen.getAllByTestId('server');

  it('lists the map and the known servers by URL, each with its state, version, count and peers', () => {
    const chat = fakeChat({ topology: topology(), connectedServerUrl: A, peers: [{ peerId: BOB, displayName: 'bob now', fingerprint: BOB.slice(-6) }] });
    fakeNetwork(chat, ['wss://learned.example.org']);
    const onSelectNode = vi.fn();
    draw(chat, onSelectNode);
    expect(servers().map((row) => [row.dataset.url, row.dataset.state])).toEqual([
      [A, 'connected'],
      [B, 'idle'],
      ['wss://learned.example.org', 'idle'],
      [DEFAULT, 'idle'],
    ]);
    const [a, b, learned] = servers();
    // The local peer is not counted; its row is marked " (you)".
    expect(within(a!).getByRole('button', { name: /a\.example\.org/ }).textContent).toBe('a.example.org (v1.2.0) (1p)');
    expect(within(b!).getAllByRole('button')[0]!.textContent).toBe('b.example.org:8080 (1p)');
    expect(within(learned!).getByRole('button').textContent).toBe('learned.example.org (0p)');
    const rowsOnA = within(a!).getAllByTestId('peer');
    expect(rowsOnA.map((row) => row.dataset.peerId)).toEqual([ME, BOB]);
    expect(rowsOnA[0]!.textContent).toContain(' (you)');
    expect(rowsOnA[0]!.dataset.presence).toBe('online');
    // The present-peer list's name goes before the map's.
    expect(within(rowsOnA[1]!).getByTestId('peer-label').textContent).toBe(`bob now (${BOB.slice(-6)})`);
    expect(within(b!).getByTestId('peer').dataset.peerId).toBe(CAROL);
    fireEvent.click(within(b!).getAllByRole('button')[0]!);
    expect(onSelectNode).toHaveBeenCalledWith(B);
  });

  it('shows a name from the map as text', () => {
    const chat = fakeChat({ topology: topology(), connectedServerUrl: A });
    fakeNetwork(chat);
    const view = draw(chat);
    expect(within(servers()[0]!).getAllByTestId('peer-label')[1]!.textContent).toBe(`${HOSTILE} (${BOB.slice(-6)})`);
    expect(view.container.querySelector('img')).toBeNull();
  });

  it('puts present peers the map does not place under the connected server, and marks every dot during a switch', () => {
    const dave = `${'d'.repeat(58)}d44444`;
    const chat = fakeChat({
      topology: topology(),
      connectedServerUrl: B,
      hopping: true,
      peers: [{ peerId: dave, displayName: 'dave', fingerprint: dave.slice(-6) }],
    });
    fakeNetwork(chat);
    draw(chat);
    const [a, b] = servers();
    expect(within(b!).getAllByTestId('peer').map((row) => row.dataset.peerId)).toEqual([CAROL, dave]);
    expect(a!.dataset.state).toBe('switching');
    expect(b!.dataset.state).toBe('connected');
    expect(document.querySelectorAll('.server-dot.pulsing')).toHaveLength(3);
  });
});

describe('Discovery Nodes', () => {
  it('lists the known servers with the preferred one marked; Reset to primary and Clear preference forget them', () => {
    const chat = fakeChat();
    fakeNetwork(chat, [A, B], A);
    renderWith(chat, <DiscoveryNodesSection />);
    const entries = () => screen.getAllByTestId('known-server').map((li) => li.textContent);
    expect(entries()).toEqual([DEFAULT, `${A} (preferred)`, B]);
    fireEvent.click(screen.getByRole('button', { name: 'Clear preference' }));
    expect(entries()).toEqual([DEFAULT, A, B]);
    expect(screen.queryByRole('button', { name: 'Clear preference' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Reset to primary' }));
    expect(entries()).toEqual([DEFAULT]);
    expect(screen.queryByRole('button', { name: 'Reset to primary' })).toBeNull();
  });

  it.each([
    ['an https address', 'https://images.example.org/earth.jpg', 'https://images.example.org/earth.jpg'],
    ['a plain http address', 'http://images.example.org/earth.jpg', null],
    ['a script address', 'javascript:alert(1)', null],
    ['nothing', '   ', null],
  ])('keeps %s as the earth image only when it is https', (_label, typed, stored) => {
    localStorage.removeItem('quorvane:globe-image-url');
    const chat = fakeChat();
    fakeNetwork(chat);
    renderWith(chat, <DiscoveryNodesSection />);
    fireEvent.change(screen.getByLabelText('Earth image address'), { target: { value: typed } });
    fireEvent.click(screen.getByRole('button', { name: 'Save address' }));
    expect(localStorage.getItem('quorvane:globe-image-url')).toBe(stored);
  });
});
