/**
 * What the native-path group benchmark runs inside a Chromium page served by
 * a real quorvane-bridge, bundled from the front end's own modules: the group
 * store and group operations with the real message store and receipt sender,
 * and the peer key map with its key-exchange checks. Every native command
 * (sealing, opening, the database) goes through the bridge transport; only
 * the 49 other members' links are in memory (a send is counted and timed).
 *
 * Each command sent is counted by name, so the driving script can say how
 * many seals a message took.
 */
import { bridgeTransport, type CommandTransport } from '../../frontend/src/services/commandTransport';
import { MessageStore } from '../../frontend/src/messaging/messageStore';
import { ReceiptSender } from '../../frontend/src/messaging/receiptSender';
import { PeerKeys } from '../../frontend/src/messaging/keyExchange';
import { GroupStore, type Group } from '../../frontend/src/groups/groupStore';
import { createGroups, type Groups } from '../../frontend/src/groups/groups';

declare global {
  interface Window {
    groupBench: typeof api;
  }
}

const quiet = { debug() {}, info() {}, warn() {}, error() {} };

let transport: CommandTransport | null = null;
const commandCounts = new Map<string, number>();

/** Calls still waiting for their answer, and who waits for them all to be answered. */
let inFlight = 0;
let whenIdle: (() => void)[] = [];

function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (transport === null) return Promise.reject(new Error('no bridge channel'));
  commandCounts.set(name, (commandCounts.get(name) ?? 0) + 1);
  inFlight += 1;
  const settle = () => {
    inFlight -= 1;
    if (inFlight === 0) for (const wake of whenIdle.splice(0)) wake();
  };
  const answer = transport.call(name, args) as Promise<T>;
  answer.then(settle, settle);
  return answer;
}

/** Resolves once no bridge call is waiting (the fire-and-forget database writes landed). */
function bridgeIdle(): Promise<void> {
  return inFlight === 0 ? Promise.resolve() : new Promise((resolve) => whenIdle.push(resolve));
}
const nativeCall = call as <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** In-memory links to every member: each send is counted; `onSend` sees the time of each. */
let sends = 0;
let onSend: ((peerId: string, text: string) => void) | null = null;
const links = {
  send(peerId: string, text: string): boolean {
    sends += 1;
    onSend?.(peerId, text);
    return true;
  },
  isLinked: () => true,
};

interface Setup {
  me: string;
  displayName: string;
  /** Member peer id → its X25519 public key (made in Node). */
  members: Record<string, string>;
}

let groups: Groups | null = null;
let store: GroupStore | null = null;
let me = '';
let memberKeys = new Map<string, string>();

function counts(): Record<string, number> {
  return Object.fromEntries(commandCounts);
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))]!;
}

function summary(samples: number[]) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p99: percentile(sorted, 99), mean: sorted.reduce((s, x) => s + x, 0) / sorted.length, max: sorted[sorted.length - 1]! };
}

const api = {
  openBridge(token: string): void {
    transport = bridgeTransport(`ws://${location.host}/channel?token=${encodeURIComponent(token)}`);
  },

  call: (name: string, args: Record<string, unknown> = {}) => call(name, args),

  commandCounts: counts,

  /** The group modules over the bridge, with the members' keys as the peer key map would hold them. */
  async setup(options: Setup): Promise<void> {
    me = options.me;
    memberKeys = new Map(Object.entries(options.members));
    store = new GroupStore({ call: nativeCall, localPeerId: () => me, log: { db: quiet, crypto: quiet } });
    const groupStore = store;
    const messages = new MessageStore({
      call: nativeCall,
      scheduleIdle: (cb) => setTimeout(cb, 0),
      isKnownGroup: (g) => groupStore.isGroup(g),
      count: () => {},
      log: quiet,
    });
    groups = createGroups({
      store: groupStore,
      messages,
      links,
      identity: () => ({ public_key: me, display_name: options.displayName }),
      getPeerX25519Key: (p) => memberKeys.get(p),
      receipts: new ReceiptSender({ links }),
      call: nativeCall,
      count: () => {},
      log: { crypto: quiet, 'cr-sync': quiet, webrtc: quiet },
    });
    await groupStore.loadGroups();
  },

  /** Creates the group through `createGroup` (sealed invitations to every member); its time and sends. */
  async createGroup(name: string): Promise<{ id: string; ms: number; sends: number; seals: number }> {
    const before = sends;
    const sealsBefore = commandCounts.get('encrypt_for_peer') ?? 0;
    const t0 = performance.now();
    const group = await groups!.createGroup(name, [...memberKeys.keys()]);
    const ms = performance.now() - t0;
    return { id: group.id, ms, sends: sends - before, seals: (commandCounts.get('encrypt_for_peer') ?? 0) - sealsBefore };
  },

  /**
   * `sendGroupMessage` from the call to the last member's send, `count`
   * times one after another (after `warmup` unmeasured ones); also the time
   * until the call itself resolved, and the group seals per message.
   */
  async fanOut(groupId: string, count: number, warmup: number, text: string, spaced: boolean) {
    const members = store!.getGroup(groupId)!.members.length - 1;
    const toLast: number[] = [];
    const resolved: number[] = [];
    const sealsBefore = commandCounts.get('encrypt_group_message') ?? 0;
    let incomplete = 0;
    for (let i = 0; i < warmup + count; i += 1) {
      // Spaced: each message starts once the previous one's database write was answered.
      if (spaced) await bridgeIdle();
      let seen = 0;
      let lastAt = 0;
      onSend = () => {
        seen += 1;
        lastAt = performance.now();
      };
      const t0 = performance.now();
      const message = await groups!.sendGroupMessage(groupId, `${text} #${i}`);
      const t1 = performance.now();
      onSend = null;
      if (message === null || seen !== members) incomplete += 1;
      if (i < warmup) continue;
      toLast.push(lastAt - t0);
      resolved.push(t1 - t0);
    }
    const seals = (commandCounts.get('encrypt_group_message') ?? 0) - sealsBefore;
    return { toLast: summary(toLast), resolved: summary(resolved), sealsPerMessage: seals / (warmup + count), incomplete, members };
  },

  /**
   * `removeGroupMember` in fresh 50-member groups (each made through
   * `createGroup` first, outside the timing): from the call until it
   * resolved (every invitation sealed and sent), with the sends and seals.
   */
  async removals(rounds: number, warmup: number) {
    const times: number[] = [];
    const perRound: { sends: number; seals: number; keys: number }[] = [];
    const firstMember = [...memberKeys.keys()][0]!;
    for (let i = 0; i < warmup + rounds; i += 1) {
      const group: Group = await groups!.createGroup(`removal ${i}`, [...memberKeys.keys()]);
      await store!.settled();
      const before = sends;
      const sealsBefore = commandCounts.get('encrypt_for_peer') ?? 0;
      const keysBefore = commandCounts.get('generate_group_key') ?? 0;
      const t0 = performance.now();
      const ok = await groups!.removeGroupMember(group.id, firstMember);
      const ms = performance.now() - t0;
      if (!ok) throw new Error('the removal was refused');
      if (i >= warmup) {
        times.push(ms);
        perRound.push({
          sends: sends - before,
          seals: (commandCounts.get('encrypt_for_peer') ?? 0) - sealsBefore,
          keys: (commandCounts.get('generate_group_key') ?? 0) - keysBefore,
        });
      }
      await store!.settled();
      await store!.deleteGroup(group.id);
    }
    return { times: summary(times), perRound: perRound[0], rounds };
  },

  /**
   * Key exchanges from `exchanges.length` peers, each verified and pinned on
   * first use by the real peer key map through the bridge
   * (`verify_key_exchange`, `db_get_known_key`, `db_save_known_key`), all
   * handed in at once as they would arrive from many links. Returns the
   * time until every one was settled and how many ended with the key in use.
   */
  async keyExchanges(exchanges: { peerId: string; x25519PublicKey: string; signature: string }[]) {
    const keys = new PeerKeys({ call: nativeCall, crypto: quiet, tofu: quiet, db: quiet, count: () => {} });
    const before = counts();
    const t0 = performance.now();
    await Promise.all(exchanges.map((e) => keys.receive(e.peerId, { x25519PublicKey: e.x25519PublicKey, signature: e.signature })));
    const ms = performance.now() - t0;
    const usable = exchanges.filter((e) => keys.getPeerX25519Key(e.peerId) === e.x25519PublicKey).length;
    const after = counts();
    const calls: Record<string, number> = {};
    for (const name of ['verify_key_exchange', 'db_get_known_key', 'db_save_known_key']) calls[name] = (after[name] ?? 0) - (before[name] ?? 0);
    return { ms, usable, calls };
  },

  /** One command's bridge round trip on its own, `count` times one after another. */
  async roundTrips(name: string, args: Record<string, unknown>, count: number, fresh?: (i: number) => Record<string, unknown>) {
    await bridgeIdle();
    const times: number[] = [];
    for (let i = 0; i < count; i += 1) {
      const t0 = performance.now();
      await call(name, fresh ? fresh(i) : args);
      times.push(performance.now() - t0);
    }
    return summary(times);
  },

  /** `db_add_message` round trips of group-message-sized rows (distinct ids), one after another. */
  async addMessageRoundTrips(groupId: string, count: number) {
    const stamp = Date.now();
    return api.roundTrips('db_add_message', {}, count, (i) => ({
      message: {
        id: `01BENCHROUNDTRIP${String(stamp % 1e6).padStart(6, '0')}${String(i).padStart(4, '0')}`,
        senderPeerId: me,
        senderName: 'bench',
        recipientPeerId: groupId,
        body: 'ab'.repeat(100),
        timestamp: stamp + i,
        encrypted: true,
      },
    }));
  },

  /** The same verification alone, through the bridge (no pin): the road's floor. */
  async verifyOnly(exchanges: { peerId: string; x25519PublicKey: string; signature: string }[]) {
    const t0 = performance.now();
    const results = await Promise.all(
      exchanges.map((e) => call<boolean>('verify_key_exchange', { senderEd25519PubHex: e.peerId, x25519PublicHex: e.x25519PublicKey, signatureHex: e.signature })),
    );
    return { ms: performance.now() - t0, valid: results.filter((r) => r === true).length };
  },
};

window.groupBench = api;
