import { errorText } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { createEventStore, type EventStore } from '../services/eventStore';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import { APP_VERSION } from '../services/version';
import { SerialQueues } from './serialQueues';

/** A pinned key as the known-key commands return it (the fields a reader may leave out are optional). */
export interface KnownKeyRow {
  peerId: string;
  x25519Public: string;
  firstSeen?: number;
  lastSeen?: number;
  displayName?: string | null;
}

/** A verified key that differs from the one pinned for the peer. */
export interface KeyWarning {
  oldKey: string;
  newKey: string;
}

/** The fields of a received `key-exchange` this module reads (the dispatcher checked their shape). */
export interface KeyExchangeEnvelope {
  x25519PublicKey: string;
  signature: string;
  appVersion?: unknown;
  largeFiles?: unknown;
}

/** Whether sealing for a peer can go ahead now. */
export type PeerKeyState =
  | { state: 'usable'; key: string }
  /** A verified key differs from the pin: nothing is sealed for the peer until the user acknowledges. */
  | { state: 'disputed'; warning: KeyWarning }
  /** No key yet: the peer has sent no verified key exchange and none is pinned. */
  | { state: 'none' };

export interface KeyExchangeHooks {
  /** After a key was verified and put in use (or an acknowledged key was pinned). */
  onKeyVerified?: (peerId: string, key: string) => void;
  /** A verified key differs from the pin. */
  onKeyWarning?: (peerId: string, warning: KeyWarning) => void;
  /** The disputed state ended (the pinned key came back, or the user acknowledged). */
  onKeyWarningCleared?: (peerId: string) => void;
  /** The application version a peer reported in its key exchange. */
  onPeerVersion?: (peerId: string, version: string) => void;
  /** Whether a verified key exchange of the peer announced files beyond 200 MiB. */
  onLargeFiles?: (peerId: string, announced: boolean) => void;
  /** A verified peer's display name as the discovery server lists it. */
  onDisplayName?: (peerId: string, displayName: string) => void;
}

export interface KeyExchangeOptions {
  call: NativeInvoke;
  crypto?: CategoryLogger;
  tofu?: CategoryLogger;
  db?: CategoryLogger;
  count?: (name: CounterName) => void;
}

/** The display name the discovery server lists for a peer, if any. */
export type DisplayNameLookup = (peerId: string) => string | null | undefined;

type Send = (envelope: Record<string, unknown>) => boolean;

/**
 * The peer key map and the signed key exchange: our own key goes out on every
 * new link; a received key is checked against the sender's peer id, pinned on
 * first use and compared with the pin afterwards.
 *
 * A verified key that differs from the pin is not used: the peer stays
 * "disputed", with no key for sealing, until `acknowledge` pins the new key.
 * Senders that need the key ask `keyState` and wait with `whenUsable`.
 *
 * One peer's exchanges are handled one at a time, in arrival order, so two
 * interleaved exchanges can never pin two keys.
 */
export class PeerKeys {
  private readonly keys = new Map<string, string>();
  private readonly disputes = new Map<string, KeyWarning>();
  private readonly perPeer = new SerialQueues();
  private readonly waiters = new Map<string, Set<(key: string) => void>>();
  private readonly hookSets: KeyExchangeHooks[] = [];
  private readonly events: EventStore = createEventStore();
  private readonly call: NativeInvoke;
  private readonly crypto: CategoryLogger;
  private readonly tofu: CategoryLogger;
  private readonly db: CategoryLogger;
  private readonly count: (name: CounterName) => void;
  private localKey: string | null = null;
  /** The signature over our key, made once per key (Ed25519 signs it the same every time). */
  private localSignature: Promise<string> | null = null;
  private keyVersion = 0;

  constructor(options: KeyExchangeOptions) {
    this.call = options.call;
    this.crypto = options.crypto ?? log.crypto;
    this.tofu = options.tofu ?? log.tofu;
    this.db = options.db ?? log.db;
    this.count = options.count ?? incrementCounter;
  }

  /** Counter raised whenever keys were loaded, verified or acknowledged, so views reopen sealed bodies. */
  get peerKeyVersion(): number {
    return this.keyVersion;
  }

  /** The local X25519 public key, once known. */
  get localX25519Key(): string | null {
    return this.localKey;
  }

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);

  /** Adds hooks; returns a function that removes them. */
  addHooks(hooks: KeyExchangeHooks): () => void {
    this.hookSets.push(hooks);
    return () => {
      const at = this.hookSets.indexOf(hooks);
      if (at >= 0) this.hookSets.splice(at, 1);
    };
  }

  /** Our own key, put in the map under our peer id (our other devices share it). */
  setLocal(localPeerId: string, key: string): void {
    if (key !== this.localKey) this.localSignature = null;
    this.localKey = key;
    this.keys.set(localPeerId, key);
  }

  /**
   * Pinned keys read at start-up; a peer already in the map keeps its key,
   * and a held peer (see `hold`) gets none. Returns how many were taken.
   */
  loadPinned(rows: readonly KnownKeyRow[]): number {
    let taken = 0;
    for (const row of rows) {
      const name = row.displayName;
      if (name) this.emit((h) => h.onDisplayName?.(row.peerId, name));
      if (!isKey(row.x25519Public) || this.keys.has(row.peerId) || this.disputes.has(row.peerId)) continue;
      this.keys.set(row.peerId, row.x25519Public.toLowerCase());
      taken += 1;
    }
    if (rows.length > 0) this.raiseVersion();
    return taken;
  }

  /**
   * A dispute still open from an earlier session: the peer is disputed again
   * (neither key in use, sends wait) until `acknowledge` or an exchange with
   * the pinned key settles it. No hook runs: the warning is already known.
   */
  hold(peerId: string, warning: KeyWarning): void {
    if (!isKey(warning.oldKey) || !isKey(warning.newKey)) return;
    this.disputes.set(peerId, { oldKey: warning.oldKey.toLowerCase(), newKey: warning.newKey.toLowerCase() });
    this.keys.delete(peerId);
    this.events.notify();
  }

  /** The key to seal for `peerId`, or undefined (also while the peer's key is disputed). */
  getPeerX25519Key(peerId: string): string | undefined {
    return this.disputes.has(peerId) ? undefined : this.keys.get(peerId);
  }

  /** The usable keys by peer id (a disputed peer is absent), for code that wants the map itself. */
  get map(): ReadonlyMap<string, string> {
    return this.keys;
  }

  keyState(peerId: string): PeerKeyState {
    const warning = this.disputes.get(peerId);
    if (warning) return { state: 'disputed', warning };
    const key = this.keys.get(peerId);
    return key === undefined ? { state: 'none' } : { state: 'usable', key };
  }

  isDisputed(peerId: string): boolean {
    return this.disputes.has(peerId);
  }

  /** The peers whose verified key differs from their pin, with both keys. */
  get disputed(): ReadonlyMap<string, KeyWarning> {
    return this.disputes;
  }

  /**
   * Resolves with the peer's key as soon as it is usable (at once if it is),
   * or with null when `signal` aborts first.
   */
  whenUsable(peerId: string, signal?: AbortSignal): Promise<string | null> {
    const now = this.getPeerX25519Key(peerId);
    if (now !== undefined) return Promise.resolve(now);
    if (signal?.aborted) return Promise.resolve(null);
    return new Promise((resolve) => {
      const waiting = this.waiters.get(peerId) ?? new Set();
      this.waiters.set(peerId, waiting);
      const done = (key: string | null) => {
        waiting.delete(wake);
        if (waiting.size === 0 && this.waiters.get(peerId) === waiting) this.waiters.delete(peerId);
        signal?.removeEventListener('abort', onAbort);
        resolve(key);
      };
      const wake = (key: string) => done(key);
      const onAbort = () => done(null);
      waiting.add(wake);
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  /**
   * Signs our X25519 key (once; a failed signing is tried again on the next
   * link) and sends `key-exchange` through `send`. Resolves with whether it
   * was sent (false without a local key or when signing fails).
   */
  async sendKeyExchange(send: Send): Promise<boolean> {
    const key = this.localKey;
    if (key === null) return false;
    let signature: string;
    const signing = (this.localSignature ??= this.call('sign_key_exchange', { x25519PublicHex: key }));
    try {
      signature = await signing;
    } catch (reason) {
      if (this.localSignature === signing) this.localSignature = null;
      this.crypto.error('failed to sign key exchange — skipping (unsigned keys are a MITM risk):', errorText(reason));
      return false;
    }
    return send({ type: 'key-exchange', x25519PublicKey: key, signature, appVersion: APP_VERSION, largeFiles: true });
  }

  /**
   * Handles a received `key-exchange` from the link's peer. Exchanges of one
   * peer run one after another. Rejects only when the native verification
   * itself fails (the dispatcher reports that as an invalid message).
   */
  receive(peerId: string, envelope: KeyExchangeEnvelope, displayName?: DisplayNameLookup): Promise<void> {
    return this.perPeer.run(peerId, () => this.checkExchange(peerId, envelope, displayName));
  }

  /**
   * The user accepts the peer's changed key: it is pinned, put in use and
   * whatever waited for it goes out. Resolves with false when there was no
   * dispute to settle.
   */
  acknowledge(peerId: string): Promise<boolean> {
    return this.perPeer.run(peerId, async () => {
      const warning = this.disputes.get(peerId);
      if (!warning) return false;
      try {
        await this.call('db_save_known_key', { peerId, x25519Public: warning.newKey });
        this.tofu.info(`pinned acknowledged key for ${peerTag(peerId)}`);
      } catch (reason) {
        this.tofu.warn('failed to pin acknowledged key:', errorText(reason));
      }
      this.disputes.delete(peerId);
      this.useKey(peerId, warning.newKey);
      this.emit((h) => h.onKeyWarningCleared?.(peerId));
      return true;
    });
  }

  private async checkExchange(peerId: string, envelope: KeyExchangeEnvelope, displayName?: DisplayNameLookup): Promise<void> {
    const key = envelope.x25519PublicKey.toLowerCase();
    const valid = await this.call('verify_key_exchange', {
      senderEd25519PubHex: peerId,
      x25519PublicHex: key,
      signatureHex: envelope.signature,
    });
    if (valid !== true) {
      this.crypto.warn(`REJECTED X25519 key from ${peerTag(peerId)} — invalid signature`);
      this.count('crypto.key_exchange_rejected');
      return;
    }

    const pinned = await this.readPin(peerId);
    if (pinned === undefined) {
      // The pin could not be read: fall back on what the map holds for this peer.
      const held = this.disputes.get(peerId)?.oldKey ?? this.keys.get(peerId);
      if (held === undefined || held === key) this.accept(peerId, key);
      else this.dispute(peerId, held, key);
    } else if (pinned === null) {
      if (await this.pin(peerId, key)) this.tofu.info(`pinned key for ${peerTag(peerId)}`);
      this.accept(peerId, key);
    } else if (pinned === key) {
      await this.pin(peerId, key);
      this.accept(peerId, key);
    } else {
      this.dispute(peerId, pinned, key);
    }

    const name = displayName?.(peerId);
    if (name) {
      this.emit((h) => h.onDisplayName?.(peerId, name));
      try {
        await this.call('db_update_known_key_display_name', { peerId, displayName: name });
      } catch (reason) {
        this.db.warn('failed to persist peer display name:', errorText(reason));
      }
    }
    if (typeof envelope.appVersion === 'string') {
      const version = envelope.appVersion;
      this.emit((h) => h.onPeerVersion?.(peerId, version));
    }
    const largeFiles = envelope.largeFiles === true;
    this.emit((h) => h.onLargeFiles?.(peerId, largeFiles));
  }

  /** The pinned key (lower case), null when none is pinned, undefined when the pin could not be read. */
  private async readPin(peerId: string): Promise<string | null | undefined> {
    try {
      const row = await this.call('db_get_known_key', { peerId });
      if (row === null || row === undefined) return null;
      return typeof row.x25519Public === 'string' ? row.x25519Public.toLowerCase() : null;
    } catch (reason) {
      this.tofu.warn('failed to check known key:', errorText(reason));
      return undefined;
    }
  }

  private async pin(peerId: string, key: string): Promise<boolean> {
    try {
      await this.call('db_save_known_key', { peerId, x25519Public: key });
      return true;
    } catch (reason) {
      this.tofu.warn('failed to check known key:', errorText(reason));
      return false;
    }
  }

  private accept(peerId: string, key: string): void {
    const wasDisputed = this.disputes.delete(peerId);
    this.count('crypto.key_exchanges');
    this.crypto.info(`verified X25519 key from ${peerTag(peerId)}`);
    this.useKey(peerId, key);
    if (wasDisputed) this.emit((h) => h.onKeyWarningCleared?.(peerId));
  }

  private useKey(peerId: string, key: string): void {
    this.keys.set(peerId, key);
    this.raiseVersion();
    this.emit((h) => h.onKeyVerified?.(peerId, key));
    const waiting = this.waiters.get(peerId);
    if (waiting) for (const wake of [...waiting]) wake(key);
  }

  private dispute(peerId: string, pinnedKey: string, key: string): void {
    const warning: KeyWarning = { oldKey: pinnedKey, newKey: key };
    this.disputes.set(peerId, warning);
    // The old key stays out of use as well: which of the two is genuine is the user's call.
    this.keys.delete(peerId);
    this.count('crypto.key_warnings');
    this.tofu.warn(`KEY CHANGED for ${peerTag(peerId)}`);
    this.tofu.warn(`sends to ${peerTag(peerId)} wait until the changed key is acknowledged`);
    this.events.notify();
    this.emit((h) => h.onKeyWarning?.(peerId, warning));
  }

  private raiseVersion(): void {
    this.keyVersion += 1;
    this.events.notify();
  }

  private emit(run: (hooks: KeyExchangeHooks) => void): void {
    for (const hooks of [...this.hookSets]) {
      try {
        run(hooks);
      } catch (reason) {
        this.crypto.error('key exchange hook failed:', errorText(reason));
      }
    }
  }
}

function isKey(value: unknown): value is string {
  return typeof value === 'string' && /^[0-9a-fA-F]{64}$/.test(value);
}
