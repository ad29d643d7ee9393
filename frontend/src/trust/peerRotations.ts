import { errorText } from '../services/commands';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import type { NativeInvoke } from '../services/nativeCommands';
import type { PeerAliases } from '../messaging/peerAliases';
import type { ContactStore } from './contactStore';
import { normalizePeerId } from './peerIds';

/** Pinned for a rotated identity's new id until that identity sends its own key. Never a usable key. */
export const PENDING_KEY_EXCHANGE = 'pending-key-exchange';
/** App setting holding every verified rotation notice of a peer, acknowledged or not. */
export const PEER_ROTATIONS_SETTING = 'peer_rotations_v1';
/** Most notices kept waiting for the user; the oldest goes first. */
export const MAX_PENDING_ROTATIONS = 100;

export interface KeyRotationNotice {
  oldPeerId: string;
  newPeerId: string;
  /** Wall-clock ms when the notice arrived. */
  timestamp: number;
}

interface RotationRecord extends KeyRotationNotice {
  /** The user acknowledged it: the old id stands for the new one. */
  acknowledged: boolean;
}

export interface PeerRotationsDeps {
  call: NativeInvoke;
  aliases: PeerAliases;
  contacts: ContactStore;
  localPeerId(): string | null;
  /** Told of every change of the notices waiting for the user. */
  onChange(): void;
  now?: () => number;
  count?: (name: CounterName) => void;
  log?: { crypto?: CategoryLogger; tofu?: CategoryLogger; webrtc?: CategoryLogger };
}

function asRecord(value: unknown): RotationRecord | null {
  if (typeof value !== 'object' || value === null) return null;
  const { oldPeerId, newPeerId, timestamp, acknowledged } = value as Record<string, unknown>;
  const oldId = normalizePeerId(oldPeerId);
  const newId = normalizePeerId(newPeerId);
  if (oldId === null || newId === null || oldId === newId) return null;
  return { oldPeerId: oldId, newPeerId: newId, timestamp: typeof timestamp === 'number' ? timestamp : 0, acknowledged: acknowledged === true };
}

/**
 * Identity rotations of peers (`key-rotated`, signed by the old identity).
 *
 * A verified notice waits for the user, kept in the app settings so that a
 * reload keeps it. It pins only the placeholder for the new id. When the
 * user acknowledges it, the person continues under the new id: the old id
 * stands for the new one in the conversations (`aliases`), and the contact
 * record moves to the new id with its status and direction. One rotation is
 * taken per old id, and only towards an id that is new to us: not ours (of
 * today or before), not a contact, not pinned with a key of its own, not the
 * target of another rotation, not an id that itself rotated away.
 */
export class PeerRotations {
  private records: RotationRecord[] = [];
  /** Old ids whose notice is being verified now. */
  private readonly verifying = new Set<string>();
  private persisting: Promise<unknown> = Promise.resolve();
  private readonly now: () => number;
  private readonly count: (name: CounterName) => void;
  private readonly crypto: CategoryLogger;
  private readonly tofu: CategoryLogger;
  private readonly webrtc: CategoryLogger;

  constructor(private readonly deps: PeerRotationsDeps) {
    this.now = deps.now ?? Date.now;
    this.count = deps.count ?? incrementCounter;
    this.crypto = deps.log?.crypto ?? log.crypto;
    this.tofu = deps.log?.tofu ?? log.tofu;
    this.webrtc = deps.log?.webrtc ?? log.webrtc;
  }

  /** Notices waiting for the user, oldest first. */
  pending(): KeyRotationNotice[] {
    return this.records.filter((r) => !r.acknowledged).map(({ oldPeerId, newPeerId, timestamp }) => ({ oldPeerId, newPeerId, timestamp }));
  }

  /** Whether the user acknowledged a rotation to this id. */
  isAcknowledgedTarget(peerId: string): boolean {
    return this.records.some((r) => r.acknowledged && r.newPeerId === peerId);
  }

  /** Whether a verified rotation, waiting or acknowledged, went to this id. */
  isTarget(peerId: string): boolean {
    return this.records.some((r) => r.newPeerId === peerId);
  }

  /**
   * Whether this id is the new id of a rotation that waits for the user and
   * whose old id is a contact: acknowledging it makes the new id that
   * contact, so its own contact messages wait for that.
   */
  carriesContactTo(peerId: string): boolean {
    return this.records.some((r) => !r.acknowledged && r.newPeerId === peerId && this.deps.contacts.contactOf(r.oldPeerId) !== undefined);
  }

  /** Start-up: the stored notices; the acknowledged ones join the aliases. */
  async load(): Promise<void> {
    let stored: unknown;
    try {
      const text = await this.deps.call('db_get_app_setting', { key: PEER_ROTATIONS_SETTING });
      stored = text ? JSON.parse(text) : [];
    } catch (reason) {
      this.tofu.warn('failed to load identity rotations:', errorText(reason));
      return;
    }
    const records = (Array.isArray(stored) ? stored : []).map(asRecord).filter((r): r is RotationRecord => r !== null);
    this.records = records;
    this.deps.aliases.addRotations(records.filter((r) => r.acknowledged).map((r) => [r.oldPeerId, r.newPeerId] as const));
    const waiting = records.filter((r) => !r.acknowledged).length;
    if (waiting > 0) this.tofu.info(`restored ${waiting} unacknowledged identity rotations`);
    this.deps.onChange();
  }

  /** A `key-rotated` from the link of `sender`. */
  async receive(sender: string, oldKey: string, newKey: string, signature: string): Promise<void> {
    const from = sender.toLowerCase();
    const oldId = normalizePeerId(oldKey);
    const newId = normalizePeerId(newKey);
    if (oldId === null || newId === null) return;
    if (from !== oldId) {
      this.webrtc.warn(`rejected key-rotated: sender ${from.slice(0, 8)} does not match oldPublicKey ${oldId.slice(0, 8)}`);
      this.count('webrtc.rejected');
      return;
    }
    if (oldId === this.deps.localPeerId()?.toLowerCase()) {
      // Another device of ours moved to new credentials; this one goes on as it is.
      this.tofu.info('ignored key-rotated of our own identity from another device');
      return;
    }
    if (!this.isNewIdentity(oldId, newId)) {
      this.webrtc.warn(`rejected key-rotated from ${peerTag(from)} — the new ID is not a new identity`);
      this.count('webrtc.rejected');
      return;
    }
    if (this.verifying.has(oldId) || this.records.some((r) => r.oldPeerId === oldId)) {
      this.tofu.info(`ignored another key-rotated from ${peerTag(from)} — one rotation per identity`);
      return;
    }
    this.verifying.add(oldId);
    try {
      const valid =
        (await this.deps.call('verify_key_exchange', { senderEd25519PubHex: oldId, x25519PublicHex: newId, signatureHex: signature })) === true;
      if (!valid) {
        this.crypto.warn(`REJECTED key-rotated from ${peerTag(from)} — invalid signature`);
        this.count('crypto.key_exchange_rejected');
        return;
      }
      if (!(await this.pinPlaceholder(from, newId))) return;
    } finally {
      this.verifying.delete(oldId);
    }

    this.records = this.bounded([...this.records, { oldPeerId: oldId, newPeerId: newId, timestamp: this.now(), acknowledged: false }]);
    this.persist();
    this.deps.onChange();
    this.count('crypto.key_rotations');
    this.crypto.info(`peer ${peerTag(from)} rotated keys → ${peerTag(newId)}`);
  }

  /**
   * The user acknowledges the rotations of this old id: it stands for the
   * new id from now on and its contact record moves there. Resolves with the
   * new ids acknowledged (none when nothing waited).
   */
  async acknowledge(oldPeerId: string): Promise<string[]> {
    const id = oldPeerId.toLowerCase();
    const taken = this.records.filter((r) => !r.acknowledged && r.oldPeerId === id);
    if (taken.length === 0) return [];
    this.records = this.records.map((r) => (taken.includes(r) ? { ...r, acknowledged: true } : r));
    this.persist();
    this.deps.aliases.addRotations(taken.map((r) => [r.oldPeerId, r.newPeerId] as const));
    this.deps.onChange();
    for (const { newPeerId } of taken) {
      await this.deps.contacts.moveContact(id, newPeerId);
      this.tofu.info(`identity rotation acknowledged: ${peerTag(id)} continues as ${peerTag(newPeerId)}`);
    }
    return taken.map((r) => r.newPeerId);
  }

  /** Resolves when the stored notices caught up with memory (tests). */
  settled(): Promise<void> {
    return this.persisting.then(() => undefined);
  }

  private isNewIdentity(oldId: string, newId: string): boolean {
    const { aliases, contacts } = this.deps;
    if (newId === oldId || newId === this.deps.localPeerId()?.toLowerCase() || aliases.isFormerLocal(newId)) return false;
    if (aliases.current(newId) !== newId || contacts.contactOf(newId) !== undefined) return false;
    return !this.records.some((r) => r.newPeerId === newId || r.oldPeerId === newId);
  }

  /** Pins the placeholder for the new id; false (logged) when the id is pinned with a key of its own. */
  private async pinPlaceholder(from: string, newId: string): Promise<boolean> {
    try {
      const existing = await this.deps.call('db_get_known_key', { peerId: newId });
      if (existing && existing.x25519Public !== PENDING_KEY_EXCHANGE) {
        this.webrtc.warn(`rejected key-rotated from ${peerTag(from)} — the new ID is not a new identity`);
        this.count('webrtc.rejected');
        return false;
      }
      if (!existing) await this.deps.call('db_save_known_key', { peerId: newId, x25519Public: PENDING_KEY_EXCHANGE });
      this.tofu.info(`key rotation: ${peerTag(from)} → ${peerTag(newId)}`);
    } catch (reason) {
      this.tofu.warn('failed to save rotated key:', errorText(reason));
    }
    return true;
  }

  /** Every acknowledged record, and the newest pending ones up to the bound. */
  private bounded(records: RotationRecord[]): RotationRecord[] {
    const pending = records.filter((r) => !r.acknowledged);
    if (pending.length <= MAX_PENDING_ROTATIONS) return records;
    const dropped = new Set(pending.slice(0, pending.length - MAX_PENDING_ROTATIONS));
    return records.filter((r) => !dropped.has(r));
  }

  private persist(): void {
    const value = JSON.stringify(this.records);
    this.persisting = this.persisting
      .then(() => this.deps.call('db_set_app_setting', { key: PEER_ROTATIONS_SETTING, value }))
      .catch((reason: unknown) => this.tofu.warn('failed to persist identity rotations:', errorText(reason)));
  }
}
