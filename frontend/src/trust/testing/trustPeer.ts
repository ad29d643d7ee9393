import { DuplicateFilter, MessageDispatcher, RateLimiter, type DispatchContext, type DispatchOutcome, type HandlerTable } from '../../messaging/dispatcher';
import { PeerKeys } from '../../messaging/keyExchange';
import { FakeLinks } from '../../messaging/testing/conversationPeer';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import { recordingLogger } from '../../messaging/testing/recordingLogger';
import { createTrust, type Trust } from '../index';
import { fakeSignature, installTrustCommands, type TrustTables } from './fakeTrustNative';

/** A peer id made of one repeated hex digit pair, e.g. `peer('a1')`. */
export const peer = (pair: string): string => pair.repeat(32);

export interface Notice {
  kind: 'request' | 'accepted';
  name: string;
  peerId: string;
}

/**
 * One client's contacts and trust on fakes: in-memory native tables with
 * stand-in signatures, the real key exchange and dispatcher, fake links.
 */
export class TrustPeer {
  readonly db = new FakeMessageDb();
  readonly tables: TrustTables;
  readonly links = new FakeLinks();
  readonly keys: PeerKeys;
  readonly trust: Trust;
  readonly dispatcher: MessageDispatcher;
  readonly counters: string[] = [];
  readonly notices: Notice[] = [];
  readonly bots = new Set<string>();
  readonly logs = {
    crypto: recordingLogger(),
    tofu: recordingLogger(),
    webrtc: recordingLogger(),
    db: recordingLogger(),
    'cr-sync': recordingLogger(),
    app: recordingLogger(),
  };
  botAutoApprove = false;
  identityOn = true;

  constructor(
    readonly id: string,
    readonly name: string,
    readonly x25519: string,
    extraHandlers: HandlerTable[] = [],
    tables?: TrustTables,
  ) {
    this.tables = installTrustCommands(this.db, x25519);
    if (tables) Object.assign(this.tables, tables);
    this.keys = new PeerKeys({ call: this.db.call, ...this.logs, count: (n) => this.counters.push(n) });
    this.keys.setLocal(id, x25519);
    this.trust = createTrust({
      call: this.db.call,
      keys: this.keys,
      links: this.links,
      linkedPeers: () => [...this.links.linked],
      identity: () => (this.identityOn ? { public_key: id, display_name: name } : null),
      isBot: (p) => this.bots.has(p),
      botAutoApprove: () => this.botAutoApprove,
      notifyRequest: async (n, p) => {
        this.notices.push({ kind: 'request', name: n, peerId: p });
      },
      notifyAccepted: async (n, p) => {
        this.notices.push({ kind: 'accepted', name: n, peerId: p });
      },
      now: () => 1_000,
      count: (n) => this.counters.push(n),
      log: this.logs,
    });
    this.keys.addHooks(this.trust.sessionModule.keyExchange!);
    this.dispatcher = new MessageDispatcher({
      handlers: [
        this.trust.handlers,
        { 'key-exchange': (_ctx, p, e) => this.keys.receive(p, e) },
        ...extraHandlers,
      ],
      limiter: new RateLimiter(() => 0),
      duplicates: new DuplicateFilter(() => 0),
      now: () => 1_000,
      log: this.logs.webrtc,
      count: (n) => this.counters.push(n),
    });
  }

  context(): DispatchContext {
    return {
      localPeerId: this.id,
      ownDeviceProven: () => true,
    };
  }

  receive(fromPeerId: string, envelope: Record<string, unknown>): Promise<DispatchOutcome> {
    return this.dispatcher.dispatch(this.context(), fromPeerId, JSON.stringify({ v: 1, ...envelope }));
  }

  /** A signed key exchange from `from` carrying `key`. */
  keyExchangeFrom(from: string, key: string): Promise<DispatchOutcome> {
    return this.receive(from, { type: 'key-exchange', x25519PublicKey: key, signature: fakeSignature(from, key) });
  }

  sentTo(peerId: string, type?: string): Array<Record<string, unknown>> {
    return this.links.envelopes(peerId, type);
  }
}

/** Links two trust peers both ways through their dispatchers; returns the deliveries in flight. */
export function linkTrustPeers(a: TrustPeer, b: TrustPeer): Array<Promise<DispatchOutcome>> {
  const inFlight: Array<Promise<DispatchOutcome>> = [];
  a.links.linked.add(b.id);
  b.links.linked.add(a.id);
  a.links.deliver = (to, text) => {
    if (to === b.id) inFlight.push(b.dispatcher.dispatch(b.context(), a.id, text));
  };
  b.links.deliver = (to, text) => {
    if (to === a.id) inFlight.push(a.dispatcher.dispatch(a.context(), b.id, text));
  };
  return inFlight;
}

/** Waits until every delivery, including those the deliveries caused, has finished. */
export async function drain(inFlight: Array<Promise<DispatchOutcome>>): Promise<void> {
  for (let round = 0; round < 50; round += 1) {
    const now = inFlight.splice(0);
    await Promise.all(now);
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    if (inFlight.length === 0) return;
  }
}
