import type { StoreParts } from './storeParts';
import { FILE_OFFER, STATUS_DELIVERED, STATUS_READ, type ChatMessage } from './types';

/** Changes of the delivery state of the user's own messages, and the queue that follows from it. */
export class StatusChanges {
  constructor(private readonly parts: StoreParts) {}

  markSent(id: string): void {
    this.parts.statuses.markSent(id);
    this.parts.views.listsChanged(this.parts.index.keysOf(id));
    this.parts.changed('messages');
    this.parts.mirror.markSent(id);
  }

  /** Marks held ids in memory; every given id not recorded yet is written to the native store. */
  receipt(ids: readonly string[], status: typeof STATUS_DELIVERED | typeof STATUS_READ): void {
    const { index, statuses, views } = this.parts;
    const toWrite: string[] = [];
    let changedInMemory = false;
    for (const id of new Set(ids)) {
      if (index.has(id)) {
        if (!statuses.receipt(id, status)) continue;
        views.listsChanged(index.keysOf(id));
        changedInMemory = true;
      }
      toWrite.push(id);
    }
    if (changedInMemory) this.parts.changed('messages');
    if (toWrite.length > 0) this.parts.mirror.receipts(toWrite, status);
  }

  markFailed(id: string): void {
    if (!this.parts.statuses.markFailed(id)) return;
    this.parts.views.listsChanged(this.parts.index.keysOf(id));
    this.parts.changed('messages');
  }

  clearFailed(id: string): void {
    if (!this.parts.statuses.clearFailed(id)) return;
    this.parts.views.listsChanged(this.parts.index.keysOf(id));
    this.parts.changed('messages');
  }

  /** In id order: the local user's messages to the peer neither sent nor failed, file offers excepted. */
  queued(localPeerId: string, peerId: string): ChatMessage[] {
    const { statuses } = this.parts;
    return (this.parts.index.conversation(this.parts.index.directKey(localPeerId, peerId)) ?? []).filter(
      (m) =>
        m.senderPeerId === localPeerId &&
        m.recipientPeerId === peerId &&
        m.messageType !== FILE_OFFER &&
        !statuses.isSent(m.id) &&
        !statuses.isFailed(m.id),
    );
  }
}
