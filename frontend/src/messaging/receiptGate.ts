import type { MessageStore } from './messageStore';
import type { ReceiptKind, ReceiptSender } from './receiptSender';

/** What sends receipts, for the conversations and the groups alike. */
export interface Receipts {
  /** Acknowledges the ids that are ready for it (see `ReceiptGate`); nothing when the link is not open. */
  send(peerId: string, kind: ReceiptKind, ids: Iterable<string>): void;
  wasAcknowledged(peerId: string, kind: ReceiptKind, id: string): boolean;
  /** The peer's link is open (again, after it was down): the receipts asked meanwhile go. */
  resume(peerId: string): void;
  /** The peer's link closed: what was waiting is dropped (it goes again when next asked). */
  clearPeer(peerId: string): void;
  destroy(): void;
}

/** Most sealed messages waiting for their text before their read receipt. */
export const MAX_WAITING_FOR_TEXT = 10_000;

/**
 * Receipts say what happened here, so they wait for it: a delivery receipt
 * goes once the core has stored the message (never when storing failed, as
 * while the core is lost), a read receipt once the message is stored and its
 * text is open, so a sealed body that was never opened is never reported
 * read. A sealed body asked about before it opened waits, and is
 * acknowledged when the store holds its text.
 */
export class ReceiptGate implements Receipts {
  /** id → peer, for sealed messages whose read receipt waits for their text. */
  private readonly waitingForText = new Map<string, string>();
  private readonly unsubscribe: () => void;
  private releaseScheduled = false;

  constructor(
    private readonly sender: ReceiptSender,
    private readonly store: MessageStore,
  ) {
    // One look per run of changes: a history answer changes the store once per message.
    this.unsubscribe = store.subscribe(() => {
      if (this.waitingForText.size === 0 || this.releaseScheduled) return;
      this.releaseScheduled = true;
      queueMicrotask(() => {
        this.releaseScheduled = false;
        this.releaseOpened();
      });
    });
  }

  send(peerId: string, kind: ReceiptKind, ids: Iterable<string>): void {
    const ready: string[] = [];
    const sealed: string[] = [];
    for (const id of ids) {
      if (this.sender.wasAcknowledged(peerId, kind, id)) continue;
      if (kind === 'message-read' && !this.textIsOpen(id)) sealed.push(id);
      else ready.push(id);
    }
    if (sealed.length > 0) this.waitForText(sealed, peerId);
    if (ready.length === 0) return;
    void this.store.storedOf(ready).then((stored) => {
      if (stored.length > 0) this.sender.send(peerId, kind, stored);
    });
  }

  wasAcknowledged(peerId: string, kind: ReceiptKind, id: string): boolean {
    return this.sender.wasAcknowledged(peerId, kind, id);
  }

  resume(peerId: string): void {
    this.sender.resume(peerId);
  }

  clearPeer(peerId: string): void {
    this.sender.clearPeer(peerId);
    for (const [id, peer] of this.waitingForText) {
      if (peer === peerId) this.waitingForText.delete(id);
    }
  }

  destroy(): void {
    this.unsubscribe();
    this.waitingForText.clear();
    this.sender.destroy();
  }

  private textIsOpen(id: string): boolean {
    const message = this.store.getMessage(id);
    return message !== undefined && (!message.encrypted || this.store.cachedDecryptedBody(message) !== undefined);
  }

  /**
   * The newest asked about stay, the oldest go past the bound. They go in one
   * pass after all are in: taking the first key once per id is slow in a map
   * whose front is full of deleted entries, and an open conversation asks
   * about tens of thousands of ids at a time.
   */
  private waitForText(ids: readonly string[], peerId: string): void {
    for (const id of ids) {
      if (!this.store.has(id)) continue;
      this.waitingForText.delete(id);
      this.waitingForText.set(id, peerId);
    }
    let excess = this.waitingForText.size - MAX_WAITING_FOR_TEXT;
    if (excess <= 0) return;
    for (const id of this.waitingForText.keys()) {
      if (excess-- <= 0) break;
      this.waitingForText.delete(id);
    }
  }

  /** After changes of the store: the waiting messages whose text is open now get their read receipt. */
  private releaseOpened(): void {
    const byPeer = new Map<string, string[]>();
    for (const [id, peerId] of this.waitingForText) {
      if (!this.store.has(id)) {
        this.waitingForText.delete(id);
        continue;
      }
      if (!this.textIsOpen(id)) continue;
      this.waitingForText.delete(id);
      let ids = byPeer.get(peerId);
      if (!ids) byPeer.set(peerId, (ids = []));
      ids.push(id);
    }
    for (const [peerId, ids] of byPeer) this.send(peerId, 'message-read', ids);
  }
}
