import { describe, expect, it } from 'vitest';
import { BOB, CAROL, harness, ME, msg, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

describe('statuses', () => {
  const own = (id: string, to = BOB) => msg(id, { senderPeerId: ME, senderName: 'me', recipientPeerId: to });

  it.each([
    { name: 'nothing yet', steps: [], status: 'queued' },
    { name: 'sent', steps: ['sent'], status: 'sent' },
    { name: 'read never delivered', steps: ['read'], status: 'read' },
    { name: 'delivered after read', steps: ['read', 'delivered'], status: 'read' },
    { name: 'failed wins', steps: ['read', 'failed'], status: 'failed' },
    { name: 'failed cleared', steps: ['failed', 'clear'], status: 'queued' },
  ])('$name → $status', async ({ steps, status }) => {
    const { store } = harness();
    store.addMessage(own(seqId(1)));
    for (const step of steps) {
      if (step === 'sent') store.markSent(seqId(1));
      if (step === 'read') store.markRead([seqId(1)]);
      if (step === 'delivered') store.markDelivered([seqId(1)]);
      if (step === 'failed') store.markFailed(seqId(1));
      if (step === 'clear') store.clearFailed(seqId(1));
    }
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBe(status);
    await settle();
  });

  it('others’ messages have no status; a note to self has none until sent', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(1)));
    store.addMessage(own(seqId(2), ME));
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBeNull();
    expect(store.messageStatus(store.getMessage(seqId(2))!, ME)).toBeNull();
    store.markSent(seqId(2));
    expect(store.messageStatus(store.getMessage(seqId(2))!, ME)).toBe('sent');
    await settle();
  });

  it('receipts for ids not held go to the native store only, never into memory', async () => {
    const { store, db } = harness();
    await settle();
    const version = store.messageVersion;
    store.markRead([seqId(7)]);
    store.markDelivered([seqId(8)]);
    await settle();
    expect(store.messageVersion).toBe(version);
    expect(db.callsOf('db_mark_delivered_batch')).toEqual([
      { ids: [seqId(7)], status: 3 },
      { ids: [seqId(8)], status: 2 },
    ]);
    store.addMessage(own(seqId(7)));
    expect(store.messageStatus(store.getMessage(seqId(7))!, ME)).toBe('queued');
    await settle();
  });

  it('an own message that dropped out of the bounded sent set counts as queued again', async () => {
    const { store } = harness();
    for (let i = 0; i <= 10_000; i += 1) {
      store.addMessage(own(seqId(i)));
      store.markSent(seqId(i));
    }
    expect(store.messageStatus(store.getMessage(seqId(0))!, ME)).toBe('queued');
    expect(store.messageStatus(store.getMessage(seqId(1))!, ME)).toBe('sent');
    expect(store.queuedMessages(ME, BOB).map((m) => m.id)).toEqual([seqId(0)]);
    await settle();
  }, 30_000);

  it('queued messages: own, to that peer, neither sent nor failed, no file offers, in id order', async () => {
    const { store } = harness();
    store.addMessage(own(seqId(3)));
    store.addMessage(own(seqId(1)));
    store.addMessage(own(seqId(2)));
    store.addMessage(own(seqId(4), CAROL));
    store.addMessage({ ...own(seqId(5)), messageType: 'file-offer' });
    store.addMessage(msg(seqId(6)));
    store.markSent(seqId(2));
    store.markFailed(seqId(3));
    expect(store.queuedMessages(ME, BOB).map((m) => m.id)).toEqual([seqId(1)]);
    await settle();
  });
});
