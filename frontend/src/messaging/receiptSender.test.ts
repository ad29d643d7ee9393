import { describe, expect, it } from 'vitest';
import { ReceiptSender } from './receiptSender';

function harness() {
  const sent: Array<{ peerId: string; ids: string[] }> = [];
  const timers: Array<{ at: number; run: () => void }> = [];
  const clock = { now: 0 };
  const links = {
    mode: 'ok' as 'ok' | 'throw' | 'refuse',
    linked: true,
    isLinked: () => links.linked,
    send(peerId: string, text: string) {
      if (links.mode === 'throw') throw new Error('closed');
      if (links.mode === 'refuse') return false;
      sent.push({ peerId, ids: (JSON.parse(text) as { messageIds: string[] }).messageIds });
      return true;
    },
  };
  const receipts = new ReceiptSender({
    links,
    now: () => clock.now,
    timers: {
      setTimeout: (run, ms) => timers.push({ at: clock.now + ms, run }),
      clearTimeout: () => {},
    },
    maxPerSecond: 2,
    maxIdsPerEnvelope: 3,
  });
  const advance = (ms: number) => {
    clock.now += ms;
    for (const timer of timers.splice(0).filter((t) => t.at <= clock.now)) timer.run();
  };
  return { sent, links, receipts, advance, clock };
}

describe('ReceiptSender', () => {
  it('receipts asked while the link is down go when it is up again, once each; a link close drops them', () => {
    const h = harness();
    h.receipts.send('p', 'message-delivered', ['a']);
    h.links.linked = false;
    h.receipts.send('p', 'message-delivered', ['a', 'b']);
    h.receipts.send('p', 'message-delivered', ['c']);
    h.receipts.send('p', 'message-read', ['a']);
    expect(h.sent.map((s) => s.ids)).toEqual([['a']]);
    h.links.linked = true;
    h.receipts.resume('p');
    expect(h.sent.map((s) => s.ids)).toEqual([['a'], ['b', 'c'], ['a']]);
    h.receipts.resume('p');
    expect(h.sent).toHaveLength(3);
    for (const id of ['b', 'c']) expect(h.receipts.wasAcknowledged('p', 'message-delivered', id)).toBe(true);

    h.advance(1_000);
    h.links.linked = false;
    h.receipts.send('p', 'message-delivered', ['d']);
    h.receipts.clearPeer('p');
    h.links.linked = true;
    h.receipts.resume('p');
    expect(h.sent).toHaveLength(3);
  });

  it('a receipt that did not leave is not acknowledged and goes with the next call', () => {
    const h = harness();
    for (const mode of ['throw', 'refuse'] as const) {
      h.links.mode = mode;
      h.receipts.send('p', 'message-read', ['1', '2']);
      expect(h.receipts.wasAcknowledged('p', 'message-read', '1')).toBe(false);
    }
    h.links.mode = 'ok';
    h.advance(1_000);
    h.receipts.send('p', 'message-read', ['1', '2']);
    expect(h.sent).toEqual([{ peerId: 'p', ids: ['1', '2'] }]);
  });

  it('batches what waits beyond the pace and keeps the pace across a link close', () => {
    const h = harness();
    h.receipts.send('p', 'message-delivered', ['a']);
    h.receipts.send('p', 'message-delivered', ['b']);
    h.receipts.send('p', 'message-delivered', ['c', 'd', 'e', 'f']);
    expect(h.sent.map((s) => s.ids)).toEqual([['a'], ['b']]);
    h.advance(1_000);
    expect(h.sent.map((s) => s.ids)).toEqual([['a'], ['b'], ['c', 'd', 'e'], ['f']]);
    h.receipts.clearPeer('p');
    h.receipts.send('p', 'message-delivered', ['g']);
    expect(h.sent).toHaveLength(4);
    // Read receipts have their own budget.
    h.receipts.send('p', 'message-read', ['a']);
    expect(h.sent).toHaveLength(5);
  });
});
