import { BoundedIdSet } from './bounded';
import { MAX_SENT_IDS, STATUS_DELIVERED, STATUS_READ, STATUS_SENT, type ChatMessage, type MessageStatus } from './types';

/**
 * The delivery state of the user's own messages: handed to a link (sent,
 * bounded), acknowledged (delivered, read) and failed to store. Receipts may
 * name ids that are not held; only held ids are recorded here.
 */
export class DeliveryStatuses {
  private readonly sent = new BoundedIdSet(MAX_SENT_IDS);
  private readonly delivered = new Set<string>();
  private readonly read = new Set<string>();
  private readonly failed = new Set<string>();

  /** The statuses a stored record brings: its delivery status ≥ 1 sent, ≥ 2 delivered, ≥ 3 read. */
  takeStored(id: string, status: number): void {
    if (status >= STATUS_SENT) this.sent.add(id);
    if (status >= STATUS_DELIVERED) this.delivered.add(id);
    if (status >= STATUS_READ) this.read.add(id);
  }

  /** 3 read, 2 delivered, 1 sent, 0 none: as the stored delivery status counts. */
  level(id: string): number {
    if (this.read.has(id)) return STATUS_READ;
    if (this.delivered.has(id)) return STATUS_DELIVERED;
    return this.sent.has(id) ? STATUS_SENT : 0;
  }

  markSent(id: string): void {
    this.sent.add(id);
  }

  /** Records a receipt (delivered or read) for a held id; false when it was recorded already. */
  receipt(id: string, status: typeof STATUS_DELIVERED | typeof STATUS_READ): boolean {
    const target = status === STATUS_READ ? this.read : this.delivered;
    if (target.has(id)) return false;
    target.add(id);
    if (status === STATUS_READ) this.delivered.add(id);
    else this.sent.add(id);
    return true;
  }

  /** False when it was failed already. */
  markFailed(id: string): boolean {
    if (this.failed.has(id)) return false;
    this.failed.add(id);
    return true;
  }

  /** False when it was not failed. */
  clearFailed(id: string): boolean {
    return this.failed.delete(id);
  }

  isSent(id: string): boolean {
    return this.sent.has(id);
  }

  isDelivered(id: string): boolean {
    return this.delivered.has(id);
  }

  isFailed(id: string): boolean {
    return this.failed.has(id);
  }

  /** The status shown for the local user's own messages; null for others' messages and unsent notes to self. */
  statusOf(message: ChatMessage, localPeerId: string): MessageStatus | null {
    const id = message.id;
    if (message.senderPeerId !== localPeerId) return null;
    if (message.recipientPeerId === localPeerId && !this.sent.has(id)) return null;
    if (this.failed.has(id)) return 'failed';
    if (this.read.has(id)) return 'read';
    if (this.delivered.has(id)) return 'delivered';
    if (this.sent.has(id)) return 'sent';
    return 'queued';
  }

  /** A message left memory: its statuses go with it. */
  drop(id: string): void {
    this.sent.delete(id);
    this.delivered.delete(id);
    this.read.delete(id);
    this.failed.delete(id);
  }

  clear(): void {
    this.sent.clear();
    this.delivered.clear();
    this.read.clear();
    this.failed.clear();
  }
}
