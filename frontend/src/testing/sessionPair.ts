/**
 * Client sessions wired in-process: a discovery server that lists and relays
 * like the real one (several devices may share a peer id; a signal to a peer
 * id reaches its other devices), native commands with real Ed25519 and an
 * in-memory known-key table, and the fake RTCPeerConnection network between
 * them.
 */
import { createPublicKey, generateKeyPairSync, randomBytes, sign, verify, type KeyObject } from 'node:crypto';
import type { DiscoverySocket } from '../net/discovery/discoveryClient';
import type { NativeInvoke } from '../services/nativeCommands';

export interface TestIdentity {
  peerId: string;
  privateKey: KeyObject;
  x25519: string;
}

export function testIdentity(): TestIdentity {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const peerId = Buffer.from(publicKey.export({ format: 'jwk' }).x!, 'base64url').toString('hex');
  return { peerId, privateKey, x25519: randomBytes(32).toString('hex') };
}

/** Ed25519 over the decoded hex, as the native key-exchange commands do. */
function publicKeyOf(peerId: string): KeyObject {
  return createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(peerId, 'hex').toString('base64url') }, format: 'jwk' });
}

export function signHex(identity: TestIdentity, messageHex: string): string {
  return sign(null, Buffer.from(messageHex, 'hex'), identity.privateKey).toString('hex');
}

export interface FakeNative {
  call: NativeInvoke;
  knownKeys: Map<string, { x25519Public: string; displayName: string | null }>;
  calls: { name: string; args: Record<string, unknown> }[];
}

/** The native commands a session calls, for one identity. */
export function fakeNative(identity: TestIdentity, displayName: string): FakeNative {
  const knownKeys = new Map<string, { x25519Public: string; displayName: string | null }>();
  const calls: FakeNative['calls'] = [];
  const call = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ name, args });
    await Promise.resolve();
    switch (name) {
      case 'get_identity_info':
        return { public_key: identity.peerId, fingerprint: identity.peerId.slice(-6), display_name: displayName } as T;
      case 'get_x25519_public_key':
        return identity.x25519 as T;
      case 'sign_key_exchange':
        return signHex(identity, String(args.x25519PublicHex)) as T;
      case 'verify_key_exchange':
        return verify(
          null,
          Buffer.from(String(args.x25519PublicHex), 'hex'),
          publicKeyOf(String(args.senderEd25519PubHex)),
          Buffer.from(String(args.signatureHex), 'hex'),
        ) as T;
      case 'db_get_all_known_keys':
        return [...knownKeys].map(([peerId, row]) => ({ peerId, ...row })) as T;
      case 'db_get_known_key': {
        const row = knownKeys.get(String(args.peerId));
        return (row ? { peerId: args.peerId, ...row } : null) as T;
      }
      case 'db_save_known_key': {
        const peerId = String(args.peerId);
        knownKeys.set(peerId, { x25519Public: String(args.x25519Public), displayName: knownKeys.get(peerId)?.displayName ?? null });
        return null as T;
      }
      case 'db_update_known_key_display_name': {
        const row = knownKeys.get(String(args.peerId));
        if (row) row.displayName = String(args.displayName);
        return null as T;
      }
      case 'db_get_site_id':
        return `site-${identity.peerId.slice(0, 8)}` as T;
      default:
        throw `unexpected command ${name}`;
    }
  };
  return { call, knownKeys, calls };
}

interface Registered {
  socket: RelaySocket;
  peerId: string;
  deviceId: string;
  displayName: string;
}

type Message = Record<string, unknown>;

/** One client's socket to the in-process server; opens on the next task. */
export class RelaySocket implements DiscoverySocket {
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;

  constructor(
    readonly url: string,
    private readonly server: InProcessDiscovery,
  ) {
    setTimeout(() => {
      if (this.readyState !== 0) return;
      this.readyState = 1;
      this.onopen?.(new Event('open'));
    }, 0);
  }

  send(data: string): void {
    if (this.readyState !== 1) return;
    this.server.fromClient(this, JSON.parse(data) as Message);
  }

  close(): void {
    if (this.readyState >= 2) return;
    this.readyState = 3;
    this.server.gone(this);
    setTimeout(() => this.onclose?.({} as CloseEvent), 0);
  }

  deliver(message: Message): void {
    if (this.readyState !== 1) return;
    const data = JSON.stringify(message);
    setTimeout(() => this.onmessage?.({ data } as MessageEvent), 0);
  }
}

/**
 * Lists every registered client to the others, relays `signal` by target peer
 * id to every other socket registered under it, and stamps the sender.
 * `filter` may drop or rewrite what the server sends to one client.
 */
export class InProcessDiscovery {
  readonly clients: Registered[] = [];
  filter: ((to: Registered, message: Message) => Message | null) | null = null;
  readonly relayed: { from: string; to: string; payloadType: string }[] = [];

  /** A WebSocket class whose sockets reach this server. */
  socketClass(): new (url: string) => DiscoverySocket {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const server = this;
    return class extends RelaySocket {
      constructor(url: string) {
        super(url, server);
      }
    };
  }

  fromClient(socket: RelaySocket, message: Message): void {
    switch (message.type) {
      case 'register': {
        const client: Registered = {
          socket,
          peerId: String(message.peerId),
          deviceId: String(message.deviceId),
          displayName: String(message.displayName),
        };
        const info = (c: Registered) => ({ peerId: c.peerId, fingerprint: c.peerId.slice(-6), displayName: c.displayName });
        this.send(client, { type: 'peer-list', peers: this.clients.map(info) });
        for (const other of this.clients) this.send(other, { type: 'peer-joined', peer: info(client) });
        this.clients.push(client);
        return;
      }
      case 'signal': {
        const from = this.clients.find((c) => c.socket === socket);
        if (!from) return;
        const payload = message.payload as Message;
        for (const to of this.clients) {
          if (to.socket === socket || to.peerId !== message.targetPeerId) continue;
          this.relayed.push({ from: from.peerId, to: to.peerId, payloadType: String(payload.type) });
          this.send(to, { type: 'signal', fromPeerId: from.peerId, payload });
        }
        return;
      }
    }
  }

  gone(socket: RelaySocket): void {
    const at = this.clients.findIndex((c) => c.socket === socket);
    if (at < 0) return;
    const [client] = this.clients.splice(at, 1);
    for (const other of this.clients) this.send(other, { type: 'peer-left', peerId: client!.peerId });
  }

  private send(to: Registered, message: Message): void {
    const out = this.filter ? this.filter(to, message) : message;
    if (out) to.socket.deliver(out);
  }
}


