/**
 * What the peer-links benchmark runs inside each Chromium page, bundled from
 * the front end's own modules: the discovery client, the connection manager
 * with its peer links, the dispatcher with the real rate limits and
 * envelope checks, and the bridge transport to the native commands. The
 * bench composes them the way the client session does (peer list and
 * joins offer, leaves close, signals and ICE servers pass through), without
 * the session's stores and domain modules.
 *
 * Beside them, a plain RTCPeerConnection pair between the same two pages
 * (signalled by the driving script) gives the raw data-channel baseline.
 */
import { bridgeTransport, type CommandTransport } from '../../frontend/src/services/commandTransport';
import { DiscoveryClient } from '../../frontend/src/net/discovery/discoveryClient';
import type { PeerInfo } from '../../frontend/src/net/discovery/discoveryTypes';
import { ConnectionManager } from '../../frontend/src/net/peer/connectionManager';
import type { PeerSignal } from '../../frontend/src/net/peer/rtc';
import { DuplicateFilter, MessageDispatcher, RateLimiter, type DispatchContext, type HandlerTable } from '../../frontend/src/messaging/dispatcher';
import { wire, type ChatMessage } from '../../frontend/src/messaging/envelope';
import { newUlid } from '../../frontend/src/messaging/messageStore';

/** Node signs challenges for the guest identities it made (they have no bridge). */
declare global {
  interface Window {
    __benchSign?: (peerId: string, nonceHex: string) => Promise<string>;
    linkBench: typeof api;
  }
}

const RAW_PREFIX = '#echo:';

interface NodeOptions {
  serverUrl: string;
  peerId: string;
  displayName: string;
  /** Sign challenges through the bridge (an identity of ours) or through Node (a guest). */
  signer: 'bridge' | 'node';
  /** Peers this node links to when it is the one to act; the hub links to everyone. */
  linkOnlyTo?: string | null;
  /** Echo `chat` envelopes back to their sender after dispatch. */
  echo?: boolean;
}

interface BenchNode {
  peerId: string;
  client: DiscoveryClient;
  links: ConnectionManager;
  dispatcher: MessageDispatcher;
  /** performance.now() at the latest `peer-joined` per peer, and at its link's open. */
  joinedAt: Map<string, number>;
  openedAt: Map<string, number>;
  registered: boolean;
  onChat: ((peerId: string, message: ChatMessage) => void) | null;
  onRawEcho: ((text: string) => void) | null;
  stop(): void;
}

let transport: CommandTransport | null = null;
const nodes = new Map<string, BenchNode>();
const quietStorage = () => {
  const values = new Map<string, string>();
  return {
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    removeItem: (key: string) => void values.delete(key),
  };
};

function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (transport === null) throw new Error('no bridge channel');
  return transport.call(name, args) as Promise<T>;
}

function dispatchContext(node: BenchNode, peerX25519: Map<string, string>): DispatchContext {
  return {
    connMgr: node.links,
    identityRef: null,
    peerX25519Ref: peerX25519,
    crSyncMap: new Map(),
    localSiteId: null,
    localPeerId: node.peerId,
    peers: [],
    ownDeviceProven: () => false,
    onKeyVerified: () => {},
    onKeyWarning: () => {},
    onCallSignal: () => {},
    onPeerVersion: () => {},
    onKeyRotated: () => {},
  };
}

function startNode(options: NodeOptions): void {
  const peerId = options.peerId;
  const wanted = (remote: string) => options.linkOnlyTo == null || options.linkOnlyTo === remote;
  const peerX25519 = new Map<string, string>();
  const handlers: HandlerTable = {
    chat: (_ctx, from, envelope) => node.onChat?.(from, envelope.message),
  };
  const dispatcher = new MessageDispatcher({ handlers: [handlers], limiter: new RateLimiter(), duplicates: new DuplicateFilter() });
  let client: DiscoveryClient;
  const links: ConnectionManager = new ConnectionManager({
    localPeerId: peerId,
    sendSignal: (target, payload) => client.sendSignal(target, payload),
    events: {
      onOpen: (remote) => void node.openedAt.set(remote, performance.now()),
      onMessage: (remote, data) => {
        if (typeof data === 'string' && data.startsWith(RAW_PREFIX)) {
          // The link without the envelope layer: echoed as it came, or the echo itself.
          if (options.echo) links.send(remote, data);
          else node.onRawEcho?.(data);
          return;
        }
        void dispatcher.dispatch(dispatchContext(node, peerX25519), remote, data);
      },
    },
  });
  client = new DiscoveryClient(
    peerId,
    options.displayName,
    {
      onConnected: () => void (node.registered = true),
      onPeerList: (peers: PeerInfo[]) => {
        for (const peer of peers) if (wanted(peer.peerId)) links.connect(peer.peerId);
      },
      onPeerJoined: (peer: PeerInfo) => {
        node.joinedAt.set(peer.peerId, performance.now());
        if (wanted(peer.peerId)) links.connect(peer.peerId, { onlyIfNew: true });
      },
      onPeerLeft: (remote) => links.closeAndRemove(remote),
      onSignal: (from, payload) => {
        if (wanted(from)) void links.handleSignal(from, payload as PeerSignal);
      },
      onIceServers: (servers) => links.setIceServers(servers as RTCIceServer[]),
    },
    null,
    {
      servers: { read: () => [options.serverUrl], readPreferred: () => null },
      storage: quietStorage(),
      signChallenge:
        options.signer === 'bridge'
          ? (nonceHex) => call<string>('sign_key_exchange', { x25519PublicHex: nonceHex })
          : (nonceHex) => window.__benchSign!(peerId, nonceHex),
    },
  );
  const node: BenchNode = {
    peerId,
    client,
    links,
    dispatcher,
    joinedAt: new Map(),
    openedAt: new Map(),
    registered: false,
    onChat: null,
    onRawEcho: null,
    stop() {
      client.disconnect();
      links.closeAll();
      nodes.delete(peerId);
    },
  };
  if (options.echo) {
    // Dispatched, then sent back as this side's own message with the same sealed body.
    node.onChat = (from, message) => {
      const reply: ChatMessage = { ...message, id: newUlid(Date.now()), senderPeerId: peerId, senderName: 'echo', recipientPeerId: from };
      links.send(from, wire({ type: 'chat', message: reply }));
    };
  }
  nodes.set(peerId, node);
  client.connect();
}

function node(peerId: string): BenchNode {
  const found = nodes.get(peerId);
  if (!found) throw new Error(`no bench node ${peerId}`);
  return found;
}

/** Round trips (ms) of a sealed chat envelope from `from` to `to` and back, opened on return. */
async function sealedRoundTrips(from: string, to: string, toX25519: string, body: string, count: number, warmup: number) {
  const self = node(from);
  const total: number[] = [];
  const seal: number[] = [];
  const open: number[] = [];
  const transit: number[] = [];
  let envelopeLength = 0;
  for (let i = 0; i < count + warmup; i += 1) {
    const t0 = performance.now();
    const sealed = await call<string>('encrypt_for_peer', { remoteX25519PublicHex: toX25519, remotePeerId: to, plaintext: body });
    const t1 = performance.now();
    const message: ChatMessage = {
      id: newUlid(Date.now()),
      senderPeerId: from,
      senderName: 'bench',
      recipientPeerId: to,
      body: sealed,
      timestamp: Date.now(),
      encrypted: true,
    };
    const text = wire({ type: 'chat', message });
    envelopeLength = text.length;
    const echoed = new Promise<ChatMessage>((resolve) => {
      self.onChat = (peer, m) => {
        if (peer === to) resolve(m);
      };
    });
    if (!self.links.send(to, text)) throw new Error('the link refused the envelope');
    const back = await echoed;
    const t2 = performance.now();
    const opened = await call<string>('decrypt_from_peer', { remoteX25519PublicHex: toX25519, remotePeerId: to, ciphertextHex: back.body });
    const t3 = performance.now();
    if (opened !== body) throw new Error('the echoed body did not open to the text sent');
    if (i >= warmup) {
      total.push(t3 - t0);
      seal.push(t1 - t0);
      open.push(t3 - t2);
      transit.push(t2 - t1);
    }
  }
  self.onChat = null;
  return { samples: { total, seal, open, transit }, envelopeLength };
}

/** Round trips of a text of `length` characters over the app's link, echoed before dispatch. */
async function linkEchoes(from: string, to: string, length: number, count: number, warmup: number) {
  const self = node(from);
  const text = RAW_PREFIX + 'x'.repeat(Math.max(0, length - RAW_PREFIX.length));
  const samples: number[] = [];
  for (let i = 0; i < count + warmup; i += 1) {
    const back = new Promise<void>((resolve) => {
      self.onRawEcho = () => resolve();
    });
    const t0 = performance.now();
    if (!self.links.send(to, text)) throw new Error('the link refused the text');
    await back;
    if (i >= warmup) samples.push(performance.now() - t0);
  }
  self.onRawEcho = null;
  return { samples };
}

// ----- the raw baseline: one plain RTCPeerConnection per page, no app code -----

let rawPc: RTCPeerConnection | null = null;
let rawChannel: RTCDataChannel | null = null;
let rawWaiter: (() => void) | null = null;

function gathered(pc: RTCPeerConnection): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });
}

function rawChannelOpened(channel: RTCDataChannel): Promise<void> {
  rawChannel = channel;
  return new Promise((resolve) => {
    if (channel.readyState === 'open') resolve();
    channel.onopen = () => resolve();
  });
}

let rawOpen: Promise<void> | null = null;

async function rawOffer(): Promise<string> {
  rawPc = new RTCPeerConnection({ iceServers: [] });
  const channel = rawPc.createDataChannel('raw', { ordered: true });
  channel.onmessage = () => rawWaiter?.();
  rawOpen = rawChannelOpened(channel);
  await rawPc.setLocalDescription(await rawPc.createOffer());
  await gathered(rawPc);
  return rawPc.localDescription!.sdp;
}

async function rawAnswer(offer: string): Promise<string> {
  rawPc = new RTCPeerConnection({ iceServers: [] });
  rawOpen = new Promise((resolve) => {
    rawPc!.ondatachannel = ({ channel }) => {
      channel.onmessage = ({ data }) => channel.send(data);
      void rawChannelOpened(channel).then(resolve);
    };
  });
  await rawPc.setRemoteDescription({ type: 'offer', sdp: offer });
  await rawPc.setLocalDescription(await rawPc.createAnswer());
  await gathered(rawPc);
  return rawPc.localDescription!.sdp;
}

async function rawFinish(answer: string): Promise<void> {
  await rawPc!.setRemoteDescription({ type: 'answer', sdp: answer });
  await rawOpen;
}

async function rawEchoes(length: number, count: number, warmup: number) {
  await rawOpen;
  const text = 'x'.repeat(length);
  const samples: number[] = [];
  for (let i = 0; i < count + warmup; i += 1) {
    const back = new Promise<void>((resolve) => {
      rawWaiter = resolve;
    });
    const t0 = performance.now();
    rawChannel!.send(text);
    await back;
    if (i >= warmup) samples.push(performance.now() - t0);
  }
  rawWaiter = null;
  return { samples };
}

// ----- what the driving script calls -----

const api = {
  /** Opens the command channel to this page's bridge (same origin as the page). */
  openBridge(token: string) {
    transport = bridgeTransport(`ws://${location.host}/channel?token=${encodeURIComponent(token)}`);
  },
  call,
  startNode,
  stopNode: (peerId: string) => nodes.get(peerId)?.stop(),
  registered: (peerId: string) => nodes.get(peerId)?.registered === true,
  isLinked: (peerId: string, remote: string) => nodes.get(peerId)?.links.isLinked(remote) ?? false,
  linkCount: (peerId: string) => nodes.get(peerId)?.links.values().length ?? 0,
  /** Milliseconds from `peer-joined` to the link's open for each given peer, or null where not both are known. */
  setupTimes(peerId: string, remotes: string[]) {
    const self = node(peerId);
    return remotes.map((remote) => {
      const joined = self.joinedAt.get(remote);
      const opened = self.openedAt.get(remote);
      return joined !== undefined && opened !== undefined && opened >= joined ? opened - joined : null;
    });
  },
  sealedRoundTrips,
  linkEchoes,
  rawOffer,
  rawAnswer,
  rawFinish,
  rawEchoes,
};

window.linkBench = api;
