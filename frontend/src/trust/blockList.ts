import { errorText } from '../services/commands';
import { createSnapshotStore, type ReadableStore } from '../services/eventStore';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import { openTextAtRest, sealTextAtRest } from '../messaging/textAtRest';
import { normalizePeerId } from './peerIds';

/** App setting: the blocked peer ids, a JSON array sealed at rest ("" when none is blocked). */
export const BLOCKED_PEERS_SETTING = 'blocked_peers_v1';

export interface BlockListDeps {
  call: NativeInvoke;
  log?: { db?: CategoryLogger; app?: CategoryLogger };
}

const NONE: ReadonlySet<string> = new Set();

/**
 * The peers the user blocked: changed in memory at once and kept across
 * restarts in one app setting, sealed at rest like the contacts (the list
 * says whom the user shuts out). One writer writes the latest list; a failed
 * write is logged and written again with the next change.
 */
export class BlockList implements ReadableStore<ReadonlySet<string>> {
  private readonly view = createSnapshotStore<ReadonlySet<string>>(NONE);
  private readonly call: NativeInvoke;
  private readonly db: CategoryLogger;
  private readonly app: CategoryLogger;
  private writing: Promise<void> | null = null;
  private dirty = false;
  /** The start-up read: writes wait for it, so that a block made meanwhile does not overwrite the stored list. */
  private reading: Promise<void> = Promise.resolve();

  constructor(deps: BlockListDeps) {
    this.call = deps.call;
    this.db = deps.log?.db ?? log.db;
    this.app = deps.log?.app ?? log.app;
  }

  readonly subscribe = (callback: () => void): (() => void) => this.view.subscribe(callback);
  readonly getSnapshot = (): ReadonlySet<string> => this.view.getSnapshot();

  isBlocked(peerId: string): boolean {
    return this.view.getSnapshot().has(peerId.toLowerCase());
  }

  /** Blocks a peer id (64 hexadecimal digits); false for anything else. */
  block(peerId: string): boolean {
    const id = normalizePeerId(peerId);
    if (id === null) return false;
    if (!this.isBlocked(id)) {
      this.set(new Set([...this.getSnapshot(), id]));
      this.app.info(`blocked ${peerTag(id)}`);
    }
    return true;
  }

  unblock(peerId: string): void {
    const id = normalizePeerId(peerId);
    if (id === null || !this.isBlocked(id)) return;
    const next = new Set(this.getSnapshot());
    next.delete(id);
    this.set(next);
    this.app.info(`unblocked ${peerTag(id)}`);
  }

  /** Start-up: the list of the last session (with what was blocked meanwhile); what is not a peer id is passed over. */
  load(): Promise<void> {
    this.reading = this.read();
    return this.reading;
  }

  private async read(): Promise<void> {
    let ids: unknown;
    try {
      const sealed = await this.call('db_get_app_setting', { key: BLOCKED_PEERS_SETTING });
      ids = sealed ? JSON.parse(await openTextAtRest(this.call, sealed)) : [];
    } catch (reason) {
      this.db.warn('failed to load blocked peers:', errorText(reason));
      return;
    }
    if (!Array.isArray(ids)) return;
    const loaded = new Set<string>();
    for (const value of ids) {
      const id = normalizePeerId(value);
      if (id !== null) loaded.add(id);
    }
    const meanwhile = [...this.getSnapshot()].filter((id) => !loaded.has(id));
    this.view.set(new Set([...loaded, ...meanwhile]));
    if (meanwhile.length > 0) this.dirty = true;
  }

  /** Resolves once every change made so far is written (tests). */
  async settled(): Promise<void> {
    while (this.writing) await this.writing;
  }

  private set(next: ReadonlySet<string>): void {
    this.view.set(next);
    this.dirty = true;
    this.writeSoon();
  }

  private writeSoon(): void {
    if (this.writing) return;
    this.writing = this.writeLatest().finally(() => {
      this.writing = null;
      if (this.dirty) this.writeSoon();
    });
  }

  private async writeLatest(): Promise<void> {
    await this.reading;
    while (this.dirty) {
      this.dirty = false;
      const ids = [...this.getSnapshot()];
      try {
        const value = ids.length === 0 ? '' : await sealTextAtRest(this.call, JSON.stringify(ids));
        await this.call('db_set_app_setting', { key: BLOCKED_PEERS_SETTING, value });
      } catch (reason) {
        this.db.error('failed to persist blocked peers:', errorText(reason));
        return;
      }
    }
  }
}
