import { describe, expect, it } from 'vitest';
import type { MessageStore } from './messageStore';
import { MAX_WAITING_FOR_TEXT, ReceiptGate } from './receiptGate';
import type { ReceiptSender } from './receiptSender';

/** A store of sealed messages whose texts open on demand, and a sender that records. */
function harness(count: number) {
  const ids = Array.from({ length: count }, (_, i) => `m${String(i).padStart(6, '0')}`);
  const opened = new Set<string>();
  const listeners: Array<() => void> = [];
  const store = {
    has: (id: string) => id.startsWith('m'),
    getMessage: (id: string) => ({ id, encrypted: true }),
    cachedDecryptedBody: (message: { id: string }) => (opened.has(message.id) ? 'text' : undefined),
    storedOf: (list: string[]) => Promise.resolve(list),
    subscribe: (listener: () => void) => {
      listeners.push(listener);
      return () => {};
    },
  } as unknown as MessageStore;
  const sent: string[] = [];
  const sender = {
    wasAcknowledged: () => false,
    send: (_peer: string, _kind: string, list: string[]) => sent.push(...list),
    clearPeer: () => {},
    destroy: () => {},
  } as unknown as ReceiptSender;
  const gate = new ReceiptGate(sender, store);
  const openAll = async () => {
    for (const id of ids) opened.add(id);
    for (const listener of listeners) listener();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { ids, gate, sent, openAll };
}

describe('ReceiptGate', () => {
  it('read receipts of sealed messages wait for their text, the newest asked about kept past the bound', async () => {
    const h = harness(MAX_WAITING_FOR_TEXT + 25);
    // Asked twice, as a conversation redrawn at its bottom asks: the second ask keeps the same ids.
    h.gate.send('p', 'message-read', h.ids.slice(0, 30));
    h.gate.send('p', 'message-read', h.ids);
    expect(h.sent).toEqual([]);
    await h.openAll();
    expect(h.sent).toEqual(h.ids.slice(25));
  });
});
