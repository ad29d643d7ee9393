/**
 * A replica for the replication module's tests: the message commands of
 * `FakeMessageDb`, plus an export (changes a test lays down in order), an
 * import that applies changes to the rows well enough to show what a merge
 * touched, the watermark table and the site id.
 */
import type { ChatMessageRow } from '../../messaging/messageStore';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import type { CrChange, CrSyncStateRow } from '../../services/nativeCommands';
import { literalText } from '../changeChecks';

const COLUMN_FIELDS: Record<string, (row: ChatMessageRow, val: string | null) => void> = {
  body: (row, val) => (row.body = val ?? ''),
  sender_peer_id: (row, val) => (row.senderPeerId = val ?? ''),
  recipient_peer_id: (row, val) => (row.recipientPeerId = val ?? ''),
  sender_name: (row, val) => (row.senderName = val ?? ''),
  timestamp: (row, val) => (row.timestamp = Number(val ?? 0)),
  delivered: (row, val) => (row.deliveryStatus = Number(val ?? 0)),
  edited: (row, val) => (row.edited = val === '1'),
  edited_at: (row, val) => (row.editedAt = Number(val ?? 0)),
};

export function change(id: string, cid: string, val: string | null, dbVersion: number, seq = 0, fields: Partial<CrChange> = {}): CrChange {
  return { table: 'messages', pk: `'${id}'`, cid, val, colVersion: 1, dbVersion, siteId: 'AB'.repeat(16), cl: 1, seq, ...fields };
}

/** The changes that make one message, all at one version. */
export function messageChanges(id: string, version: number, body = `body ${id}`): CrChange[] {
  return [
    change(id, '-1', null, version, 0),
    change(id, 'sender_peer_id', 'b'.repeat(64), version, 1),
    change(id, 'recipient_peer_id', 'a'.repeat(64), version, 2),
    change(id, 'body', body, version, 3),
    change(id, 'timestamp', '1760000000000', version, 4),
  ];
}

export class FakeReplica {
  readonly db = new FakeMessageDb();
  /** The export, in (dbVersion, seq) order. */
  exported: CrChange[] = [];
  readonly imports: CrChange[][] = [];
  readonly states: CrSyncStateRow[] = [];
  exportFails = false;

  constructor(readonly siteId: string) {
    const { extra } = this.db;
    extra.set('db_get_site_id', () => this.siteId);
    extra.set('db_get_cr_sync_states', () => this.states.map((s) => ({ ...s })));
    extra.set('db_save_cr_sync_state', (args) => {
      const row = args as unknown as CrSyncStateRow;
      const at = this.states.findIndex((s) => s.peerId === row.peerId);
      if (at >= 0) this.states[at] = { ...row };
      else this.states.push({ ...row });
      return null;
    });
    extra.set('db_get_changes_since', (args) => this.changesSince(args));
    extra.set('db_apply_changes', (args) => this.apply(args.changes as CrChange[]));
    extra.set('db_get_messages_by_ids', (args) =>
      (args.ids as string[]).flatMap((id) => {
        const row = this.db.rows.get(id);
        return row ? [{ ...row }] : [];
      }),
    );
  }

  get call() {
    return this.db.call;
  }

  watermark(key: string): number | undefined {
    return this.states.find((s) => s.peerId === key)?.lastSeenVersion;
  }

  private changesSince(args: Record<string, unknown>): CrChange[] {
    if (this.exportFails) throw new Error('failed to prepare changes query: no such table: crsql_changes');
    const since = args.sinceVersion as number;
    const after = args.afterSeq as number | undefined;
    const peer = String(args.peerSiteId).toUpperCase();
    const list = this.exported.filter(
      (c) => c.siteId !== peer && (c.dbVersion > since || (after !== undefined && c.dbVersion === since && c.seq > after)),
    );
    const limit = args.limit as number | undefined;
    return limit === undefined ? list : list.slice(0, limit);
  }

  private apply(changes: CrChange[]): number {
    this.imports.push(changes);
    for (const c of changes) {
      const id = literalText(c.pk);
      if (c.cid === '-1') {
        if (c.cl % 2 === 0) this.db.rows.delete(id);
        else if (!this.db.rows.has(id)) this.db.rows.set(id, emptyRow(id));
        continue;
      }
      const row = this.db.rows.get(id) ?? emptyRow(id);
      COLUMN_FIELDS[c.cid]?.(row, c.val);
      this.db.rows.set(id, row);
    }
    return this.imports.length;
  }
}

function emptyRow(id: string): ChatMessageRow {
  return {
    id,
    senderPeerId: '',
    senderName: '',
    recipientPeerId: '',
    body: '',
    timestamp: 0,
    encrypted: false,
    messageType: 'text',
    replyTo: '',
    edited: false,
    editedAt: 0,
    deliveryStatus: 0,
    expiresAt: 0,
  };
}
