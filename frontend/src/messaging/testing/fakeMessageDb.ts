import type { NativeInvoke } from '../../services/nativeCommands';
import type { ChatMessageRow, ReactionRow } from '../messageStore';

export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
}

/**
 * The native message commands over in-memory tables, close enough to the
 * real ones for the store's tests: rows keep their delivery status (which
 * only grows), deletions leave tombstones, `db_add_message` ignores an id it
 * already has and does not consult the tombstones.
 *
 * `fail(name, times)` makes the next calls of a command reject;
 * `hold(name)` keeps its calls pending until `release(name)`.
 */
export class FakeMessageDb {
  readonly rows = new Map<string, ChatMessageRow>();
  readonly tombstones = new Map<string, number>();
  readonly reactions: ReactionRow[] = [];
  readonly indexed = new Map<string, string>();
  /** The app settings table (key → value). */
  readonly settings = new Map<string, string>();
  readonly calls: FakeCall[] = [];
  /** Extra commands (crypto and the like) a test adds. */
  readonly extra = new Map<string, (args: Record<string, unknown>) => unknown>();
  private readonly failures = new Map<string, number>();
  private readonly held = new Map<string, Array<() => void>>();
  private readonly holding = new Set<string>();
  nowSeconds = 1_700_000_000;

  fail(name: string, times = 1): void {
    this.failures.set(name, (this.failures.get(name) ?? 0) + times);
  }

  hold(name: string): void {
    this.holding.add(name);
  }

  release(name: string): void {
    this.holding.delete(name);
    const waiting = this.held.get(name) ?? [];
    this.held.delete(name);
    for (const run of waiting) run();
  }

  callsOf(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  seed(rows: ChatMessageRow[]): void {
    for (const row of rows) this.rows.set(row.id, { deliveryStatus: 0, edited: false, editedAt: 0, ...row });
  }

  /** The command wrapper as the store sees it; a fake answers every command by its name. */
  readonly call: NativeInvoke = <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ name, args });
    const run = () => {
      const left = this.failures.get(name) ?? 0;
      if (left > 0) {
        this.failures.set(name, left - 1);
        throw `${name} failed: disk I/O error`;
      }
      return this.run(name, args) as T;
    };
    if (this.holding.has(name)) {
      return new Promise<T>((resolve, reject) => {
        const waiting = this.held.get(name) ?? [];
        waiting.push(() => {
          try {
            resolve(run());
          } catch (e) {
            reject(e);
          }
        });
        this.held.set(name, waiting);
      });
    }
    try {
      return Promise.resolve(run());
    } catch (e) {
      return Promise.reject(e);
    }
  };

  private sorted(): ChatMessageRow[] {
    return [...this.rows.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)).map((r) => ({ ...r }));
  }

  /**
   * `decrypt_batch` as the core answers it: each request opened by the
   * single command of its form (a test's `extra` for `decrypt_from_peer` or
   * `decrypt_group_message`), one outcome per request, in order.
   */
  private openBatch(requests: unknown): Promise<Array<{ plaintext: string } | { error: string }>> {
    if (!Array.isArray(requests)) throw 'invalid requests: expected an array';
    if (requests.length > 5_000) throw 'invalid requests: at most 5000 per call';
    // A test's single command may answer with a promise (a vi.fn over an async function).
    return Promise.all(requests.map(async (request: Record<string, unknown>) => {
      const direct = ['remoteX25519PublicHex', 'remotePeerId', 'ciphertextHex'].every((k) => typeof request?.[k] === 'string');
      const group = ['keyHex', 'ciphertextHex'].every((k) => typeof request?.[k] === 'string');
      if (!direct && !group) {
        return { error: 'invalid request: expected remoteX25519PublicHex, remotePeerId and ciphertextHex, or keyHex and ciphertextHex' };
      }
      const single = direct ? 'decrypt_from_peer' : 'decrypt_group_message';
      // A failure a test set up for the single command fails that request only, as the core answers it.
      const left = this.failures.get(single) ?? 0;
      if (left > 0) {
        this.failures.set(single, left - 1);
        return { error: `${single} failed: disk I/O error` };
      }
      try {
        const opened: unknown = await this.run(single, request);
        if (typeof opened !== 'string') throw `${single} answered no text`;
        return { plaintext: opened };
      } catch (reason) {
        return { error: typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason) };
      }
    }));
  }

  private run(name: string, args: Record<string, unknown>): unknown {
    const extra = this.extra.get(name);
    if (extra) return extra(args);
    switch (name) {
      case 'decrypt_batch':
        return this.openBatch(args.requests);
      case 'db_add_message': {
        const m = args.message as ChatMessageRow;
        if (!Number.isInteger(m.timestamp)) throw 'invalid args: timestamp';
        if (this.rows.has(m.id)) return false;
        this.rows.set(m.id, {
          replyTo: '',
          expiresAt: 0,
          ...m,
          encrypted: m.encrypted ?? false,
          messageType: m.messageType ?? 'text',
          edited: false,
          editedAt: 0,
          deliveryStatus: 0,
        });
        return true;
      }
      case 'db_mark_delivered': {
        const row = this.rows.get(args.id as string);
        if (row) row.deliveryStatus = Math.max(row.deliveryStatus ?? 0, (args.status as number) ?? 1);
        return null;
      }
      case 'db_mark_delivered_batch': {
        for (const id of args.ids as string[]) {
          const row = this.rows.get(id);
          if (row) row.deliveryStatus = Math.max(row.deliveryStatus ?? 0, args.status as number);
        }
        return null;
      }
      case 'db_edit_message': {
        const row = this.rows.get(args.id as string);
        if (row) {
          row.body = args.newBody as string;
          row.encrypted = args.encrypted as boolean;
          row.edited = true;
          row.editedAt = args.editedAt as number;
        }
        return null;
      }
      case 'db_delete_single_message': {
        const id = args.id as string;
        if (!this.tombstones.has(id)) this.tombstones.set(id, this.nowSeconds);
        this.rows.delete(id);
        return null;
      }
      case 'db_delete_messages_for_peer': {
        const a = args.peerId1 as string;
        const b = args.peerId2 as string;
        for (const row of [...this.rows.values()]) {
          const between =
            (row.senderPeerId === a && row.recipientPeerId === b) || (row.senderPeerId === b && row.recipientPeerId === a);
          if (!between) continue;
          if (!this.tombstones.has(row.id)) this.tombstones.set(row.id, this.nowSeconds);
          this.rows.delete(row.id);
        }
        return null;
      }
      case 'db_clear_messages':
        for (const id of this.rows.keys()) if (!this.tombstones.has(id)) this.tombstones.set(id, this.nowSeconds);
        this.rows.clear();
        return null;
      case 'db_clear_deleted_messages':
        this.tombstones.clear();
        return null;
      case 'db_get_all_messages': {
        const before = typeof args.beforeId === 'string' && args.beforeId !== '' ? args.beforeId : null;
        const rows = before === null ? this.sorted() : this.sorted().filter((r) => r.id < before);
        if (args.limit === undefined || args.limit === null) return rows;
        const limit = args.limit as number;
        if (!Number.isInteger(limit) || limit < 1) throw new Error('invalid limit: must be at least 1');
        return rows.slice(Math.max(0, rows.length - limit));
      }
      case 'db_get_messages_since':
        return this.sorted().filter((r) => r.id > (args.lastId as string));
      case 'db_prune_deleted_ids': {
        const maxKeep = args.maxKeep as number;
        const excess = this.tombstones.size - maxKeep;
        if (excess <= 0) return 0;
        const oldest = [...this.tombstones].sort((a, b) => a[1] - b[1]).slice(0, excess);
        for (const [id] of oldest) this.tombstones.delete(id);
        return excess;
      }
      case 'db_get_deleted_message_ids':
        return [...this.tombstones.keys()];
      case 'db_add_reaction': {
        const r = args as unknown as ReactionRow;
        if (!this.reactions.some((x) => x.messageId === r.messageId && x.emoji === r.emoji && x.peerId === r.peerId)) {
          this.reactions.push({ messageId: r.messageId, emoji: r.emoji, peerId: r.peerId });
        }
        return null;
      }
      case 'db_remove_reaction': {
        const r = args as unknown as ReactionRow;
        const at = this.reactions.findIndex((x) => x.messageId === r.messageId && x.emoji === r.emoji && x.peerId === r.peerId);
        if (at >= 0) this.reactions.splice(at, 1);
        return null;
      }
      case 'db_get_all_reactions':
        return this.reactions.map((r) => ({ ...r }));
      case 'db_index_message': {
        const m = args.message as { messageId: string; plaintextBody: string };
        this.indexed.set(m.messageId, m.plaintextBody);
        return null;
      }
      case 'db_search_messages':
        return [];
      case 'db_get_app_setting':
        return this.settings.get(args.key as string) ?? null;
      case 'db_set_app_setting':
        this.settings.set(args.key as string, args.value as string);
        return null;
      default:
        throw `unexpected command ${name}`;
    }
  }
}
