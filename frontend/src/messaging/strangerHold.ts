import { errorText } from '../services/commands';
import { createSnapshotStore, type ReadableStore } from '../services/eventStore';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import { checkChatMessage, type ChatMessage } from './envelope';
import { openTextAtRest, sealTextAtRest } from './textAtRest';

/** Most messages held from one stranger. */
export const MAX_HELD_PER_STRANGER = 50;
/** Most messages held from all strangers together. */
export const MAX_HELD_IN_ALL = 500;
/**
 * Longest held record, as JSON: a sealed body of the longest text with its
 * fields fits; a record padded past it (a long `replyTo`) is not kept.
 */
export const MAX_HELD_RECORD_CHARS = 32_768;
/** App setting: the peers with held messages, a JSON array sealed at rest. */
export const HELD_PEERS_SETTING = 'held_messages_v1';
/** App setting of one stranger's held messages, a JSON array sealed at rest ("" once none are held). */
export const heldMessagesSetting = (peerId: string): string => `${HELD_PEERS_SETTING}:${peerId}`;

/** One stranger's held messages, in id order, with the name its newest message gives. */
export interface HeldPeer {
  readonly peerId: string;
  readonly displayName: string;
  readonly messages: readonly ChatMessage[];
}

/** What the screens read: the strangers with held messages, in the order they were first held. */
export interface HoldSnapshot {
  readonly peers: readonly HeldPeer[];
  readonly total: number;
}

export type HoldOutcome = 'held' | 'duplicate' | 'dropped';

export interface StrangerHoldDeps {
  call: NativeInvoke;
  now?: () => number;
  log?: { webrtc?: CategoryLogger; db?: CategoryLogger };
}

/**
 * The hold on strangers' direct messages: kept apart from the message store
 * (no conversation, unread count, notification or receipt counts them) until
 * the user releases or discards them. Up to 50 per stranger and 500 in all;
 * beyond that they are dropped, with one log line per stranger.
 *
 * They are kept across restarts in the app settings, one entry per stranger
 * and an index of the strangers, each sealed at rest with the identity's key:
 * the message table would hand them to replication, the search index, the
 * contact migration (which counts peers with messages) and every query over
 * messages, each of which would have to leave them out.
 */
export class StrangerHold implements ReadableStore<HoldSnapshot> {
  private readonly byPeer = new Map<string, readonly ChatMessage[]>();
  private readonly ids = new Set<string>();
  private total = 0;
  /** Strangers whose dropped messages were logged since their hold last changed hands. */
  private readonly dropLogged = new Set<string>();
  private readonly view = createSnapshotStore<HoldSnapshot>({ peers: [], total: 0 });
  /** Strangers whose entry must be written, and whether the index must be. */
  private readonly dirty = new Set<string>();
  private indexDirty = false;
  /** Entries whose last write failed: written again with the next change. */
  private readonly failed = new Set<string>();
  private indexFailed = false;
  private writing: Promise<void> | null = null;
  private readonly call: NativeInvoke;
  private readonly now: () => number;
  private readonly webrtc: CategoryLogger;
  private readonly db: CategoryLogger;

  constructor(deps: StrangerHoldDeps) {
    this.call = deps.call;
    this.now = deps.now ?? Date.now;
    this.webrtc = deps.log?.webrtc ?? log.webrtc;
    this.db = deps.log?.db ?? log.db;
  }

  readonly subscribe = (callback: () => void): (() => void) => this.view.subscribe(callback);
  readonly getSnapshot = (): HoldSnapshot => this.view.getSnapshot();

  has(id: string): boolean {
    return this.ids.has(id);
  }

  heldFrom(peerId: string): readonly ChatMessage[] {
    return this.byPeer.get(peerId) ?? [];
  }

  /** Holds a message its sender (a stranger) wrote to us. */
  hold(message: ChatMessage): HoldOutcome {
    const peerId = message.senderPeerId;
    if (this.ids.has(message.id)) return 'duplicate';
    const first = !this.byPeer.has(peerId);
    const refusal = this.place(message);
    if (refusal !== null) {
      if (!this.dropLogged.has(peerId)) {
        this.dropLogged.add(peerId);
        this.webrtc.warn(`dropped messages from stranger ${peerTag(peerId)} — ${refusal}`);
      }
      return 'dropped';
    }
    if (first) {
      this.indexDirty = true;
      this.webrtc.info(`holding messages from stranger ${peerTag(peerId)} until it is a contact`);
    }
    this.dirty.add(peerId);
    this.changed();
    return 'held';
  }

  /** Puts a message not held yet at its place; why not, when a limit stands in the way. */
  private place(message: ChatMessage): string | null {
    const peerId = message.senderPeerId;
    const list = this.byPeer.get(peerId) ?? [];
    if (list.length >= MAX_HELD_PER_STRANGER) return `${MAX_HELD_PER_STRANGER} held from this stranger`;
    if (this.total >= MAX_HELD_IN_ALL) return `${MAX_HELD_IN_ALL} held from strangers`;
    if (JSON.stringify(message).length > MAX_HELD_RECORD_CHARS) return 'too large to hold';
    this.byPeer.set(peerId, withMessage(list, message));
    this.ids.add(message.id);
    this.total += 1;
    return null;
  }

  /** Takes the stranger's held messages out of the hold (to release them), in id order. */
  take(peerId: string): readonly ChatMessage[] {
    const list = this.byPeer.get(peerId);
    if (!list) return [];
    this.byPeer.delete(peerId);
    for (const message of list) this.ids.delete(message.id);
    this.total -= list.length;
    this.dropLogged.delete(peerId);
    this.indexDirty = true;
    this.dirty.add(peerId);
    this.changed();
    return list;
  }

  /** Drops the stranger's held messages; how many there were. */
  discard(peerId: string): number {
    const count = this.take(peerId).length;
    if (count > 0) this.webrtc.info(`discarded ${count} held messages from ${peerTag(peerId)}`);
    return count;
  }

  /**
   * Start-up: the held messages of the last session, within the limits.
   * Those `settled` names (released into a conversation just before the
   * last session ended, say) are left out, and their entries written again.
   */
  async load(settled: (id: string) => boolean = () => false): Promise<void> {
    let peers: unknown;
    try {
      const sealed = await this.call('db_get_app_setting', { key: HELD_PEERS_SETTING });
      peers = sealed ? JSON.parse(await openTextAtRest(this.call, sealed)) : [];
    } catch (reason) {
      this.db.warn('failed to load held messages:', errorText(reason));
      return;
    }
    if (!Array.isArray(peers)) return;
    let loaded = 0;
    for (const peerId of peers) {
      if (typeof peerId !== 'string') continue;
      for (const message of await this.loadPeer(peerId)) {
        if (settled(message.id)) this.dirty.add(peerId);
        else if (!this.ids.has(message.id) && this.place(message) === null) loaded += 1;
      }
    }
    if (this.dirty.size > 0) this.indexDirty = true;
    this.changed();
    if (loaded > 0) this.db.info(`loaded ${loaded} held messages from ${this.byPeer.size} strangers`);
  }

  private async loadPeer(peerId: string): Promise<ChatMessage[]> {
    try {
      const sealed = await this.call('db_get_app_setting', { key: heldMessagesSetting(peerId) });
      if (!sealed) return [];
      const records: unknown = JSON.parse(await openTextAtRest(this.call, sealed));
      if (!Array.isArray(records)) return [];
      const now = this.now();
      const messages: ChatMessage[] = [];
      for (const record of records) {
        const message = checkChatMessage(record, now);
        if (message && message.senderPeerId === peerId) messages.push(message);
      }
      return messages;
    } catch (reason) {
      this.db.warn(`failed to load held messages from ${peerTag(peerId)}:`, errorText(reason));
      return [];
    }
  }

  /** Resolves once every change made so far is written (tests, shutdown). */
  async settled(): Promise<void> {
    while (this.writing) await this.writing;
  }

  /** A new snapshot for the screens; what is marked dirty is written. */
  private changed(): void {
    for (const peerId of this.failed) this.dirty.add(peerId);
    this.failed.clear();
    this.indexDirty ||= this.indexFailed;
    this.indexFailed = false;
    const peers = [...this.byPeer].map(([id, messages]) => ({
      peerId: id,
      displayName: messages[messages.length - 1]?.senderName ?? '',
      messages,
    }));
    this.view.set({ peers, total: this.total });
    if (this.dirty.size > 0 || this.indexDirty) this.writeSoon();
  }

  /** One writer at a time; each entry is written with the state it has when its turn comes. */
  private writeSoon(): void {
    if (this.writing) return;
    this.writing = this.writeAll().finally(() => {
      this.writing = null;
      if (this.dirty.size > 0 || this.indexDirty) this.writeSoon();
    });
  }

  private async writeAll(): Promise<void> {
    while (this.dirty.size > 0 || this.indexDirty) {
      for (const peerId of [...this.dirty]) {
        this.dirty.delete(peerId);
        const list = this.byPeer.get(peerId);
        if (!(await this.write(heldMessagesSetting(peerId), list ? JSON.stringify(list) : null))) this.failed.add(peerId);
      }
      if (this.indexDirty) {
        this.indexDirty = false;
        if (!(await this.write(HELD_PEERS_SETTING, JSON.stringify([...this.byPeer.keys()])))) this.indexFailed = true;
      }
    }
  }

  /** Writes one entry sealed at rest; null empties it. False (logged) when it failed; memory keeps the change. */
  private async write(key: string, text: string | null): Promise<boolean> {
    try {
      const value = text === null ? '' : await sealTextAtRest(this.call, text);
      await this.call('db_set_app_setting', { key, value });
      return true;
    } catch (reason) {
      this.db.error('failed to persist held messages:', errorText(reason));
      return false;
    }
  }
}

/** A new list with the message at its place by id. */
function withMessage(list: readonly ChatMessage[], message: ChatMessage): readonly ChatMessage[] {
  let at = list.length;
  while (at > 0 && list[at - 1]!.id > message.id) at -= 1;
  return [...list.slice(0, at), message, ...list.slice(at)];
}
