import { errorText } from '../services/commands';
import { createEventStore, type ReadableStore } from '../services/eventStore';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import type { HandlerTable, PeerLinks } from '../messaging/dispatcher';
import { wire as defaultWire, type Envelope } from '../messaging/envelope';
import type { KeyExchangeHooks, KeyWarning } from '../messaging/keyExchange';
import type { NativeInvoke } from '../services/nativeCommands';
import { PeerAliases } from '../messaging/peerAliases';
import type { ContactStore } from './contactStore';
import { isPeerId, normalizePeerId } from './peerIds';
import { PeerRotations, PENDING_KEY_EXCHANGE, type KeyRotationNotice } from './peerRotations';

export { PENDING_KEY_EXCHANGE };
/** App setting holding the unacknowledged key warnings, so that a reload keeps them. */
export const KEY_WARNINGS_SETTING = 'key_warnings_v1';

export type { KeyWarning, KeyRotationNotice };

/** What screens read; replaced as a whole on every change. */
export interface TrustSnapshot {
  keyWarnings: ReadonlyMap<string, KeyWarning>;
  keyRotations: readonly KeyRotationNotice[];
}

/** The part of the key exchange the warnings drive (the session's `PeerKeys` fits). */
export interface KeyDisputes {
  /** Pins the disputed key, puts it in use and lets what waited go; false when nothing was disputed. */
  acknowledge(peerId: string): Promise<boolean>;
  /** The key to seal for a peer, none while unknown or disputed. */
  getPeerX25519Key(peerId: string): string | undefined;
  /** Disputes the peer again after a reload, before the pinned keys are loaded: neither key is used. */
  hold?(peerId: string, warning: KeyWarning): void;
}

export interface KeyTrustDeps {
  call: NativeInvoke;
  keys: KeyDisputes;
  /** The contact list: an acknowledged rotation moves a contact to the new id. */
  contacts: ContactStore;
  /** Which ids stand for which: acknowledged rotations are added here. */
  aliases?: PeerAliases;
  links: PeerLinks;
  /** Peers whose link is open now. */
  linkedPeers(): readonly string[];
  localPeerId(): string | null;
  now?: () => number;
  count?: (name: CounterName) => void;
  wire?: (envelope: Envelope) => string;
  log?: { crypto?: CategoryLogger; tofu?: CategoryLogger; webrtc?: CategoryLogger };
}

const EMPTY: TrustSnapshot = { keyWarnings: new Map(), keyRotations: [] };

function isWarning(value: unknown): value is KeyWarning {
  if (typeof value !== 'object' || value === null) return false;
  const { oldKey, newKey } = value as Record<string, unknown>;
  return (
    (oldKey === PENDING_KEY_EXCHANGE || (typeof oldKey === 'string' && /^[0-9a-f]{64}$/.test(oldKey))) &&
    typeof newKey === 'string' &&
    /^[0-9a-f]{64}$/.test(newKey)
  );
}

/**
 * Key warnings and identity rotations.
 *
 * A warning is raised when a peer's verified key differs from its pin. Sends
 * to that peer wait (the key exchange holds them) until the user
 * acknowledges, which pins the verified key. Warnings are kept in the app
 * settings and read back at start-up for as long as the pin they were raised
 * against is still in place, so a reload does not clear them.
 *
 * A rotation notice (`key-rotated`, signed by the old identity; see
 * `PeerRotations`) pins only the placeholder for the new id. Against the
 * placeholder the new identity's first verified key is put in use at once.
 * That is no changed key of a known person but the first key of the new id
 * the notice vouched for: while the notice waits for the user its warning is
 * not shown beside it (one banner says the keys changed), acknowledging the
 * notice settles it, and after that the new id's first key pins silently.
 */
export class KeyTrust implements ReadableStore<TrustSnapshot> {
  private readonly warnings = new Map<string, KeyWarning>();
  readonly rotations: PeerRotations;
  private readonly events = createEventStore();
  private snapshot: TrustSnapshot = EMPTY;
  private persisting: Promise<unknown> = Promise.resolve();
  private readonly call: NativeInvoke;
  private readonly now: () => number;
  private readonly count: (name: CounterName) => void;
  private readonly wire: (envelope: Envelope) => string;
  private readonly tofu: CategoryLogger;
  private readonly webrtc: CategoryLogger;

  constructor(private readonly deps: KeyTrustDeps) {
    this.call = deps.call;
    this.now = deps.now ?? Date.now;
    this.count = deps.count ?? incrementCounter;
    this.wire = deps.wire ?? defaultWire;
    this.tofu = deps.log?.tofu ?? log.tofu;
    this.webrtc = deps.log?.webrtc ?? log.webrtc;
    this.rotations = new PeerRotations({
      call: deps.call,
      aliases: deps.aliases ?? new PeerAliases(deps.localPeerId),
      contacts: deps.contacts,
      localPeerId: deps.localPeerId,
      onChange: () => this.changed(),
      now: this.now,
      count: this.count,
      log: deps.log,
    });
  }

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): TrustSnapshot => this.snapshot;

  get keyWarnings(): ReadonlyMap<string, KeyWarning> {
    return this.snapshot.keyWarnings;
  }

  get keyRotations(): readonly KeyRotationNotice[] {
    return this.snapshot.keyRotations;
  }

  /** Hooks for the key exchange: warnings raised and cleared. */
  readonly hooks: KeyExchangeHooks = {
    onKeyWarning: (peerId, warning) => this.onKeyWarning(peerId, warning),
    onKeyWarningCleared: (peerId) => this.onKeyWarningCleared(peerId),
  };

  /** Start-up, before the warnings: the identity rotations of peers, waiting or acknowledged. */
  loadRotations(): Promise<void> {
    return this.rotations.load();
  }

  /** Start-up: the warnings of the last session whose pins are still in place. */
  async loadWarnings(): Promise<void> {
    let stored: unknown;
    try {
      const text = await this.call('db_get_app_setting', { key: KEY_WARNINGS_SETTING });
      stored = text ? JSON.parse(text) : {};
    } catch (reason) {
      this.tofu.warn('failed to load key warnings:', errorText(reason));
      return;
    }
    if (typeof stored !== 'object' || stored === null) stored = {};
    let dropped = 0;
    for (const [peer, warning] of Object.entries(stored as Record<string, unknown>)) {
      const peerId = normalizePeerId(peer);
      if (peerId === null || !isWarning(warning)) {
        dropped += 1;
        continue;
      }
      let pin: string | null;
      try {
        const row = await this.call('db_get_known_key', { peerId });
        pin = row && typeof row.x25519Public === 'string' ? row.x25519Public.toLowerCase() : null;
      } catch (reason) {
        // Unreadable pin: keep the warning; the next exchange decides again.
        this.tofu.warn('failed to check known key:', errorText(reason));
        pin = warning.oldKey;
      }
      const stillStands =
        pin === warning.oldKey || (warning.oldKey === PENDING_KEY_EXCHANGE && pin === warning.newKey);
      // The first key of a new id whose rotation the user acknowledged is settled already.
      const settledByRotation = warning.oldKey === PENDING_KEY_EXCHANGE && this.rotations.isAcknowledgedTarget(peerId);
      if (!stillStands || settledByRotation) {
        dropped += 1;
        continue;
      }
      if (this.warnings.has(peerId)) continue;
      this.warnings.set(peerId, { oldKey: warning.oldKey, newKey: warning.newKey });
      // The old pin must not come back into use with the pinned keys: sends wait for "acknowledge".
      if (warning.oldKey !== PENDING_KEY_EXCHANGE) this.deps.keys.hold?.(peerId, warning);
    }
    if (this.warnings.size > 0) this.tofu.info(`restored ${this.warnings.size} unacknowledged key warnings`);
    this.changed();
    if (dropped > 0) this.persist();
  }

  /**
   * The user accepts the peer's changed key: it is pinned, put in use and
   * whatever waited for it goes out. True when there was a warning.
   */
  async acknowledgeKeyWarning(peerId: string): Promise<boolean> {
    const id = peerId.toLowerCase();
    const warning = this.warnings.get(id);
    const settled = await this.deps.keys.acknowledge(id);
    if (!warning) return settled;
    if (!settled && warning.oldKey !== PENDING_KEY_EXCHANGE) {
      // Restored after a reload: nothing disputed in this session yet, so pin it here;
      // the peer's next exchange with that key is then silent.
      try {
        await this.call('db_save_known_key', { peerId: id, x25519Public: warning.newKey });
        this.tofu.info(`pinned acknowledged key for ${peerTag(id)}`);
      } catch (reason) {
        this.tofu.warn('failed to pin acknowledged key:', errorText(reason));
      }
    }
    // A newer warning may have replaced the one acknowledged meanwhile.
    if (this.warnings.get(id) === warning) {
      this.warnings.delete(id);
      this.changed();
      this.persist();
    }
    return true;
  }

  /**
   * The settings screen's "Clear Known Keys": no pin is left, so no warning
   * stands, except where sends still wait for the user (the peer's key is
   * disputed in this session): that warning stays until it is acknowledged,
   * and is dropped at the next start.
   */
  async clearKnownKeys(): Promise<void> {
    await this.call('db_clear_known_keys');
    let cleared = 0;
    for (const [peerId, warning] of [...this.warnings]) {
      const waiting = warning.oldKey !== PENDING_KEY_EXCHANGE && this.deps.keys.getPeerX25519Key(peerId) === undefined;
      if (waiting) continue;
      this.warnings.delete(peerId);
      cleared += 1;
    }
    if (cleared > 0) {
      this.changed();
      this.persist();
    }
  }

  /** Tells every linked peer that our identity moved; returns to how many it went. */
  broadcastKeyRotation(oldPeerId: string, newPeerId: string, signature: string): number {
    const envelope: Envelope = {
      type: 'key-rotated',
      oldPublicKey: oldPeerId.toLowerCase(),
      newPublicKey: newPeerId.toLowerCase(),
      signature,
    };
    const text = this.wire(envelope);
    let sent = 0;
    for (const peerId of this.deps.linkedPeers()) {
      try {
        if (this.deps.links.send(peerId, text)) sent += 1;
      } catch (reason) {
        this.webrtc.warn(`failed to send key-rotated to ${peerTag(peerId)}`, errorText(reason));
      }
    }
    return sent;
  }

  /**
   * "acknowledge" on a rotation notice: the person continues under the new
   * id (see `PeerRotations.acknowledge`), and the warning of the new id's
   * first key, when one came, is settled with it.
   */
  async dismissKeyRotation(oldPeerId: string): Promise<void> {
    const acknowledged = await this.rotations.acknowledge(oldPeerId);
    let settled = false;
    for (const newId of acknowledged) {
      if (this.warnings.get(newId)?.oldKey !== PENDING_KEY_EXCHANGE) continue;
      this.warnings.delete(newId);
      settled = true;
    }
    if (settled) {
      this.changed();
      this.persist();
    }
  }

  readonly handlers: HandlerTable = {
    'key-rotated': (_ctx, peerId, envelope) =>
      this.rotations.receive(peerId, envelope.oldPublicKey, envelope.newPublicKey, envelope.signature),
  };

  private onKeyWarning(peerId: string, warning: KeyWarning): void {
    const id = peerId.toLowerCase();
    const held = this.warnings.get(id);
    const placeholder = warning.oldKey === PENDING_KEY_EXCHANGE;
    const vouchedFor = placeholder && this.rotations.isAcknowledgedTarget(id);
    if (!vouchedFor && (!held || held.oldKey !== warning.oldKey || held.newKey !== warning.newKey)) {
      this.warnings.set(id, { oldKey: warning.oldKey, newKey: warning.newKey });
      this.changed();
      this.persist();
    }
    if (placeholder && isPeerId(warning.newKey)) {
      // The placeholder is no key: the new identity's verified key is put in use (and pinned) now.
      void this.deps.keys.acknowledge(id).catch((reason: unknown) => this.tofu.warn('failed to pin acknowledged key:', errorText(reason)));
    }
  }

  private onKeyWarningCleared(peerId: string): void {
    const id = peerId.toLowerCase();
    const held = this.warnings.get(id);
    // The placeholder's warning is settled only by the user.
    if (!held || held.oldKey === PENDING_KEY_EXCHANGE) return;
    this.warnings.delete(id);
    this.changed();
    this.persist();
  }

  private persist(): void {
    const value = JSON.stringify(Object.fromEntries(this.warnings));
    this.persisting = this.persisting
      .then(() => this.call('db_set_app_setting', { key: KEY_WARNINGS_SETTING, value }))
      .catch((reason: unknown) => this.tofu.warn('failed to persist key warnings:', errorText(reason)));
  }

  /** Resolves when the stored warnings caught up with memory (tests). */
  settled(): Promise<void> {
    return Promise.all([this.persisting, this.rotations.settled()]).then(() => undefined);
  }

  private changed(): void {
    // A new id's first key is part of the change its rotation notice shows: never a banner of its own.
    const shown = [...this.warnings].filter(([id, w]) => !(w.oldKey === PENDING_KEY_EXCHANGE && this.rotations.isTarget(id)));
    this.snapshot = { keyWarnings: new Map(shown), keyRotations: this.rotations.pending() };
    this.events.notify();
  }
}
