import { errorText } from '../../services/commands';
import type { CategoryLogger } from '../../services/logger';
import type { CounterName } from '../../services/usageCounters';
import type { NativeInvoke } from '../../services/nativeCommands';
import { integerOr, toPayload } from './records';
import { PERSIST_ATTEMPTS, STATUS_READ, STATUS_SENT, type ChatMessage, type StoreTimers } from './types';

export interface NativeMirrorDeps {
  call: NativeInvoke;
  timers: StoreTimers;
  count: (name: CounterName) => void;
  log: CategoryLogger;
  /** The insert of a message failed for good. */
  onInsertFailed(id: string): void;
  /** A write of a message, status or reaction landed (our other devices may want to hear). */
  onStored?(): void;
}

/**
 * Mirrors the store's changes to the native message commands in the
 * background. A new message is inserted with up to three attempts; writes
 * about a message (status, edit, deletion) wait until its insert has landed
 * or finally failed, so the native store never sees them before the row.
 * Failures are logged, never undone.
 */
export class NativeMirror {
  /** Ids whose insert has not landed yet → native writes about them that wait for it. */
  private readonly pendingInserts = new Map<string, Array<() => void>>();

  constructor(private readonly deps: NativeMirrorDeps) {}

  private get db(): CategoryLogger {
    return this.deps.log;
  }

  /** A native write that tells `onStored` once it landed. */
  private write: NativeInvoke = (name, ...args) =>
    this.deps.call(name, ...args).then((result) => {
      this.deps.onStored?.();
      return result;
    });

  /** From now on, native writes about the message wait for its insert. */
  holdInsert(id: string): void {
    this.pendingInserts.set(id, []);
  }

  isPending(id: string): boolean {
    return this.pendingInserts.has(id);
  }

  insert(message: ChatMessage): void {
    this.holdInsert(message.id);
    this.startInsert(message);
  }

  /** Sends the insert of a message held back with `holdInsert`. */
  startInsert(message: ChatMessage): void {
    const attempt = (n: number): void => {
      this.write('db_add_message', { message: toPayload(message) }).then(
        () => this.insertSettled(message.id),
        (reason: unknown) => {
          if (n < PERSIST_ATTEMPTS) {
            this.db.warn(`persist failed (attempt ${n}/${PERSIST_ATTEMPTS}), retrying:`, errorText(reason));
            this.deps.timers.setTimeout(() => attempt(n + 1), n * 1_000);
            return;
          }
          this.db.error(`failed to persist message after ${PERSIST_ATTEMPTS} attempts:`, errorText(reason));
          this.deps.count('messages.persist_failed');
          this.deps.onInsertFailed(message.id);
          this.insertSettled(message.id);
        },
      );
    };
    attempt(1);
  }

  /** Runs a native write about a message once its insert has landed (or finally failed). */
  afterInsert(id: string, write: () => void): void {
    const waiting = this.pendingInserts.get(id);
    if (waiting) waiting.push(write);
    else write();
  }

  /** Resolves once the inserts still pending for these ids have settled. */
  whenInserted(ids: Iterable<string>): Promise<void> {
    const pending = [...ids].filter((id) => this.pendingInserts.has(id));
    return Promise.all(pending.map((id) => new Promise<void>((resolve) => this.afterInsert(id, resolve)))).then(() => undefined);
  }

  /** Resolves once every pending insert has settled. */
  whenAllInserted(): Promise<void> {
    return this.whenInserted([...this.pendingInserts.keys()]);
  }

  private insertSettled(id: string): void {
    const waiting = this.pendingInserts.get(id);
    this.pendingInserts.delete(id);
    for (const write of waiting ?? []) write();
  }

  markSent(id: string): void {
    this.afterInsert(id, () => {
      this.write('db_mark_delivered', { id, status: STATUS_SENT }).catch((reason: unknown) =>
        this.db.warn('failed to persist delivery status:', errorText(reason)),
      );
    });
  }

  /** One batch for the ids already stored; one write each, later, for those whose insert is pending. */
  receipts(ids: readonly string[], status: number): void {
    const warning = status === STATUS_READ ? 'failed to persist read status:' : 'failed to persist delivered status:';
    const write = (batch: string[]) =>
      this.write('db_mark_delivered_batch', { ids: batch, status }).catch((reason: unknown) => this.db.warn(warning, errorText(reason)));
    const now = ids.filter((id) => !this.pendingInserts.has(id));
    if (now.length > 0) void write(now);
    for (const id of ids) {
      if (this.pendingInserts.has(id)) this.afterInsert(id, () => void write([id]));
    }
  }

  edit(id: string, newBody: string, encrypted: boolean, editedAt: number): void {
    this.afterInsert(id, () => {
      this.write('db_edit_message', { id, newBody, encrypted, editedAt: integerOr(editedAt, 0) }).catch((reason: unknown) =>
        this.db.error('failed to persist message edit:', errorText(reason)),
      );
    });
  }

  deleteOne(id: string): void {
    this.afterInsert(id, () => {
      this.write('db_delete_single_message', { id }).catch((reason: unknown) =>
        this.db.error('failed to persist message deletion:', errorText(reason)),
      );
    });
  }

  addReaction(messageId: string, emoji: string, peerId: string): void {
    this.write('db_add_reaction', { messageId, emoji, peerId }).catch((reason: unknown) =>
      this.db.warn('failed to persist reaction:', errorText(reason)),
    );
  }

  removeReaction(messageId: string, emoji: string, peerId: string): void {
    this.write('db_remove_reaction', { messageId, emoji, peerId }).catch((reason: unknown) =>
      this.db.warn('failed to persist reaction removal:', errorText(reason)),
    );
  }

  /** Sends a message's readable text to the search index. */
  index(message: ChatMessage, plaintext: string): void {
    this.deps
      .call('db_index_message', {
        message: {
          messageId: message.id,
          plaintextBody: plaintext,
          senderName: message.senderName ?? '',
          timestamp: integerOr(message.timestamp, 0),
        },
      })
      .catch((reason: unknown) => this.db.warn('failed to index message for search:', errorText(reason)));
  }
}
