// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { CategoryLogger } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import { PeerKeys, type KeyWarning } from './keyExchange';

const PEER = 'ab'.repeat(32);
const OTHER = 'cd'.repeat(32);
const K1 = '11'.repeat(32);
const K2 = '22'.repeat(32);

/** A signature the fake verifier accepts for `key` from `peerId` only. */
const signed = (peerId: string, key: string) => `sig:${peerId}:${key}`;

function recordingLog(): CategoryLogger & { lines: string[] } {
  const lines: string[] = [];
  const write = (...values: unknown[]) => lines.push(values.map(String).join(' '));
  return { lines, debug: write, info: write, warn: write, error: write };
}

/**
 * Known keys in memory behind native-looking commands. Every command yields
 * to the event loop a few times, so dispatches that are not serialised would
 * interleave between the read of the pin and its write.
 */
function fakeNative(pins: Record<string, string> = {}) {
  const table = new Map(Object.entries(pins));
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const tick = async () => {
    for (let i = 0; i < 3; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  };
  const call: NativeInvoke = async <T,>(name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    await tick();
    switch (name) {
      case 'verify_key_exchange':
        return (args.signatureHex === signed(String(args.senderEd25519PubHex), String(args.x25519PublicHex))) as T;
      case 'sign_key_exchange':
        return `signature-of-${String(args.x25519PublicHex)}` as T;
      case 'db_get_known_key': {
        const key = table.get(String(args.peerId));
        return (key === undefined ? null : { peerId: args.peerId, x25519Public: key }) as T;
      }
      case 'db_save_known_key':
        table.set(String(args.peerId), String(args.x25519Public));
        return null as T;
      case 'db_update_known_key_display_name':
        return null as T;
      default:
        throw `unexpected command ${name}`;
    }
  };
  return { call, calls, table, saves: () => calls.filter((c) => c.name === 'db_save_known_key').map((c) => c.args) };
}

function setup(pins: Record<string, string> = {}) {
  const native = fakeNative(pins);
  const crypto = recordingLog();
  const tofu = recordingLog();
  const counts: string[] = [];
  const keys = new PeerKeys({ call: native.call, crypto, tofu, db: recordingLog(), count: (name) => counts.push(name) });
  const pinnedRows = Object.entries(pins).map(([peerId, x25519Public]) => ({ peerId, x25519Public }));
  keys.loadPinned(pinnedRows);
  const verified: string[] = [];
  const warnings: [string, KeyWarning][] = [];
  keys.addHooks({
    onKeyVerified: (peerId, key) => verified.push(`${peerId}=${key}`),
    onKeyWarning: (peerId, warning) => warnings.push([peerId, warning]),
  });
  return { keys, native, crypto, tofu, counts, verified, warnings };
}

const exchange = (key: string, signer = PEER) => ({ x25519PublicKey: key, signature: signed(signer, key) });

describe('received key exchanges', () => {
  const cases: {
    name: string;
    pins: Record<string, string>;
    sent: { x25519PublicKey: string; signature: string };
    key: string | undefined;
    state: 'usable' | 'disputed' | 'none';
    pin: string | undefined;
    log: RegExp | null;
    counted: string;
  }[] = [
    { name: 'first use pins', pins: {}, sent: exchange(K1), key: K1, state: 'usable', pin: K1, log: /^pinned key for abababab\.\.\.$/, counted: 'crypto.key_exchanges' },
    { name: 'the pinned key again is silent', pins: { [PEER]: K1 }, sent: exchange(K1), key: K1, state: 'usable', pin: K1, log: null, counted: 'crypto.key_exchanges' },
    { name: 'a pin in upper case matches', pins: { [PEER]: K1.toUpperCase() }, sent: exchange(K1), key: K1, state: 'usable', pin: K1, log: null, counted: 'crypto.key_exchanges' },
    { name: 'a different key is disputed and not in use', pins: { [PEER]: K1 }, sent: exchange(K2), key: undefined, state: 'disputed', pin: K1, log: /^KEY CHANGED for abababab\.\.\.$/, counted: 'crypto.key_warnings' },
    { name: 'a bad signature is refused', pins: {}, sent: { x25519PublicKey: K1, signature: 'f'.repeat(128) }, key: undefined, state: 'none', pin: undefined, log: null, counted: 'crypto.key_exchange_rejected' },
    { name: 'a signature made for another peer id is refused', pins: { [PEER]: K1 }, sent: exchange(K2, OTHER), key: K1, state: 'usable', pin: K1, log: null, counted: 'crypto.key_exchange_rejected' },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const { keys, native, tofu, counts, warnings } = setup(c.pins);
      await keys.receive(PEER, c.sent);
      expect(keys.getPeerX25519Key(PEER)).toBe(c.key);
      expect(keys.keyState(PEER).state).toBe(c.state);
      expect(native.table.get(PEER)?.toLowerCase()).toBe(c.pin);
      expect(counts).toEqual([c.counted]);
      if (c.log) expect(tofu.lines).toContainEqual(expect.stringMatching(c.log));
      else expect(tofu.lines.filter((l) => /KEY CHANGED|pinned key/.test(l))).toEqual([]);
      expect(warnings.length).toBe(c.state === 'disputed' ? 1 : 0);
    });
  }

  it('logs a refused signature and leaves the map as it was', async () => {
    const { keys, crypto, native, verified } = setup({ [PEER]: K1 });
    const before = keys.peerKeyVersion;
    await keys.receive(PEER, { x25519PublicKey: K2, signature: 'bad' });
    expect(crypto.lines).toContain('REJECTED X25519 key from abababab... — invalid signature');
    expect(keys.getPeerX25519Key(PEER)).toBe(K1);
    expect(native.saves()).toEqual([]);
    expect(verified).toEqual([]);
    expect(keys.peerKeyVersion).toBe(before);
  });

  it('pins once when two exchanges of one peer interleave', async () => {
    const { keys, native, warnings } = setup();
    await Promise.all([keys.receive(PEER, exchange(K1)), keys.receive(PEER, exchange(K2))]);
    expect(native.saves()).toEqual([{ peerId: PEER, x25519Public: K1 }]);
    expect(keys.getPeerX25519Key(PEER)).toBeUndefined();
    expect(warnings).toEqual([[PEER, { oldKey: K1, newKey: K2 }]]);
  });

  it('does not hold one peer behind another', async () => {
    const { keys } = setup();
    const slow = keys.receive(PEER, exchange(K1));
    await keys.receive(OTHER, exchange(K2, OTHER));
    expect(keys.getPeerX25519Key(OTHER)).toBe(K2);
    await slow;
  });

  it('rejects when the verification command itself fails, and the next exchange still runs', async () => {
    const failing = new PeerKeys({
      call: (async (name: string) => {
        if (name === 'verify_key_exchange') throw 'invalid ed25519 public key: not a valid curve point';
        return null;
      }) as NativeInvoke,
      crypto: recordingLog(),
      tofu: recordingLog(),
      count: () => {},
    });
    await expect(failing.receive(PEER, exchange(K1))).rejects.toBe('invalid ed25519 public key: not a valid curve point');
    await expect(failing.receive(PEER, exchange(K1))).rejects.toBe('invalid ed25519 public key: not a valid curve point');
  });

  it('raises the key version, reports the version text and the listed display name', async () => {
    const { keys, native } = setup();
    const versions: string[] = [];
    const names: string[] = [];
    keys.addHooks({ onPeerVersion: (_, v) => versions.push(v), onDisplayName: (_, n) => names.push(n) });
    const before = keys.peerKeyVersion;
    await keys.receive(PEER, { ...exchange(K1), appVersion: '0.4.5' }, () => 'bob');
    await keys.receive(PEER, { ...exchange(K1), appVersion: 7 }, () => null);
    expect(keys.peerKeyVersion).toBeGreaterThan(before);
    expect(versions).toEqual(['0.4.5']);
    expect(names).toEqual(['bob']);
    expect(native.calls.filter((c) => c.name === 'db_update_known_key_display_name').map((c) => c.args)).toEqual([
      { peerId: PEER, displayName: 'bob' },
    ]);
  });
});

describe('disputed keys', () => {
  it('hold senders until the user acknowledges; acknowledging pins the new key and the next exchange is silent', async () => {
    const { keys, native, tofu, warnings } = setup({ [PEER]: K1 });
    await keys.receive(PEER, exchange(K2));
    expect(keys.disputed.get(PEER)).toEqual({ oldKey: K1, newKey: K2 });

    let woken: string | null | undefined;
    void keys.whenUsable(PEER).then((key) => (woken = key));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(woken).toBeUndefined();

    expect(await keys.acknowledge(PEER)).toBe(true);
    expect(woken).toBe(K2);
    expect(native.table.get(PEER)).toBe(K2);
    expect(keys.getPeerX25519Key(PEER)).toBe(K2);

    tofu.lines.length = 0;
    await keys.receive(PEER, exchange(K2));
    expect(tofu.lines.filter((l) => l.startsWith('KEY CHANGED'))).toEqual([]);
    expect(warnings.length).toBe(1);
    expect(await keys.acknowledge(PEER)).toBe(false);
  });

  it('raise one warning per exchange and end when the pinned key comes back', async () => {
    const { keys, warnings } = setup({ [PEER]: K1 });
    const cleared: string[] = [];
    keys.addHooks({ onKeyWarningCleared: (p) => cleared.push(p) });
    await keys.receive(PEER, exchange(K2));
    await keys.receive(PEER, exchange(K2));
    expect(warnings.length).toBe(2);
    await keys.receive(PEER, exchange(K1));
    expect(keys.getPeerX25519Key(PEER)).toBe(K1);
    expect(cleared).toEqual([PEER]);
  });

  it('let a waiting sender give up', async () => {
    const { keys } = setup();
    const controller = new AbortController();
    const waiting = keys.whenUsable(PEER, controller.signal);
    controller.abort();
    expect(await waiting).toBeNull();
  });
});

describe('sending our key', () => {
  it('signs the local key and sends it with our version and the large-file announcement', async () => {
    const { keys } = setup();
    const sent: Record<string, unknown>[] = [];
    expect(await keys.sendKeyExchange((e) => (sent.push(e), true))).toBe(false);
    keys.setLocal(OTHER, K1);
    expect(await keys.sendKeyExchange((e) => (sent.push(e), true))).toBe(true);
    expect(sent).toEqual([{ type: 'key-exchange', x25519PublicKey: K1, signature: `signature-of-${K1}`, appVersion: '0.4.5', largeFiles: true }]);
  });

  it('signs our key once for every link, signs again for a new key, and tries again after a failed signing', async () => {
    const { keys, native } = setup();
    const signings = () => native.calls.filter((c) => c.name === 'sign_key_exchange').map((c) => c.args.x25519PublicHex);
    keys.setLocal(OTHER, K1);
    await Promise.all([keys.sendKeyExchange(() => true), keys.sendKeyExchange(() => true)]);
    await keys.sendKeyExchange(() => true);
    expect(signings()).toEqual([K1]);
    keys.setLocal(OTHER, K2);
    await keys.sendKeyExchange(() => true);
    expect(signings()).toEqual([K1, K2]);

    let refuse = true;
    const flaky = new PeerKeys({
      call: (async () => {
        if (refuse) throw 'identity lock failed: poisoned lock: another task failed inside';
        return 'sig';
      }) as NativeInvoke,
      crypto: recordingLog(),
      count: () => {},
    });
    flaky.setLocal(OTHER, K1);
    expect(await flaky.sendKeyExchange(() => true)).toBe(false);
    refuse = false;
    expect(await flaky.sendKeyExchange(() => true)).toBe(true);
  });

  it('sends nothing when signing fails', async () => {
    const crypto = recordingLog();
    const keys = new PeerKeys({
      call: (async () => {
        throw 'No identity loaded';
      }) as NativeInvoke,
      crypto,
      count: () => {},
    });
    keys.setLocal(OTHER, K1);
    const send = vi.fn(() => true);
    expect(await keys.sendKeyExchange(send)).toBe(false);
    expect(send).not.toHaveBeenCalled();
    expect(crypto.lines).toEqual(['failed to sign key exchange — skipping (unsigned keys are a MITM risk): No identity loaded']);
  });
});
