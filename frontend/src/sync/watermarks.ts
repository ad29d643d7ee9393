/**
 * Replication watermarks: for each device of ours, told apart by its site
 * id, the highest version of its own numbering whose changes we hold all of.
 * Stored natively under peerId = peer id + ":" + site id; rows keyed by a
 * bare peer id are from before devices were told apart, held one number for
 * all of them, and are ignored.
 */
import { errorText } from '../services/commands';
import type { CrSyncStateRow, NativeInvoke } from '../services/nativeCommands';
import type { CategoryLogger } from '../services/logger';

const SITE_ID = /^[0-9A-F]{32}$/;

export function watermarkKey(peerId: string, siteId: string): string {
  return `${peerId.toLowerCase()}:${siteId.toUpperCase()}`;
}

export class Watermarks {
  private readonly versions = new Map<string, number>();

  constructor(
    private readonly call: NativeInvoke,
    private readonly log: CategoryLogger,
  ) {}

  /** `loadWatermarks`: once per session, before any link opens. */
  async load(): Promise<void> {
    let rows: CrSyncStateRow[];
    try {
      rows = await this.call('db_get_cr_sync_states');
    } catch (reason) {
      this.log.warn('failed to load cr-sync states:', errorText(reason));
      return;
    }
    let loaded = 0;
    for (const row of Array.isArray(rows) ? rows : []) {
      if (!row || typeof row.peerId !== 'string' || typeof row.lastSeenVersion !== 'number') continue;
      const [peerId, siteId, extra] = row.peerId.split(':');
      if (!peerId || siteId === undefined || extra !== undefined || !SITE_ID.test(siteId.toUpperCase())) continue;
      if (!Number.isSafeInteger(row.lastSeenVersion) || row.lastSeenVersion < 0) continue;
      const key = watermarkKey(peerId, siteId);
      this.versions.set(key, Math.max(this.versions.get(key) ?? 0, row.lastSeenVersion));
      loaded += 1;
    }
    if (loaded > 0) this.log.info(`loaded ${loaded} cr-sync states from disk`);
  }

  /** The version to ask the device for changes above; 0 at first. */
  get(peerId: string, siteId: string): number {
    return this.versions.get(watermarkKey(peerId, siteId)) ?? 0;
  }

  /** Raises the device's watermark (it never goes down) and stores it; false when it did not move. */
  raise(peerId: string, siteId: string, version: number): boolean {
    const key = watermarkKey(peerId, siteId);
    if (!Number.isSafeInteger(version) || version <= (this.versions.get(key) ?? 0)) return false;
    this.versions.set(key, version);
    this.call('db_save_cr_sync_state', { peerId: key, siteId: siteId.toUpperCase(), lastSeenVersion: version }).catch((reason: unknown) =>
      this.log.warn('failed to persist cr sync state:', errorText(reason)),
    );
    return true;
  }
}
