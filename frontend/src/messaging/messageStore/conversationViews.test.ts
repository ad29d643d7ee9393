import { describe, expect, it } from 'vitest';
import type { ConversationSnapshot } from '../messageStore';
import type { ReadableStore } from '../../services/eventStore';
import { BOB, CAROL, harness, ME, msg, row, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

const GROUP = '01JGROUP0000000000000000AA';

/** How often each observed conversation was told of a change, and the snapshots it saw. */
function observe(stores: Record<string, ReadableStore<ConversationSnapshot>>) {
  const told: Record<string, number> = {};
  for (const [name, store] of Object.entries(stores)) {
    told[name] = 0;
    store.subscribe(() => (told[name] = (told[name] ?? 0) + 1));
  }
  return told;
}

describe('per-conversation snapshots', () => {
  it.each([
    ['a new message', (s: ReturnType<typeof harness>['store']) => void s.addMessage(msg(seqId(9)))],
    ['a receipt', (s: ReturnType<typeof harness>['store']) => s.markRead([seqId(1)])],
    ['a failed insert cleared', (s: ReturnType<typeof harness>['store']) => (s.markFailed(seqId(1)), s.clearFailed(seqId(1)))],
    ['an edit', (s: ReturnType<typeof harness>['store']) => void s.editMessage(seqId(1), 'new', false)],
    ['a deletion', (s: ReturnType<typeof harness>['store']) => void s.deleteMessage(seqId(1))],
    ['a reaction', (s: ReturnType<typeof harness>['store']) => void s.addReaction(seqId(1), '👍', ME)],
    ['an opened text', (s: ReturnType<typeof harness>['store']) => s.cacheDecryptedBody(s.getMessage(seqId(1))!, 'opened')],
  ])('%s in one conversation tells that conversation only', async (_label, change) => {
    const { store } = harness();
    store.addMessage(msg(seqId(1), { senderPeerId: ME, recipientPeerId: BOB }));
    store.addMessage(msg(seqId(2), { senderPeerId: CAROL }));
    const bob = store.directConversation(ME, BOB);
    const carol = store.directConversation(CAROL, ME);
    const told = observe({ bob, carol });
    const carolBefore = carol.getSnapshot();
    const bobBefore = bob.getSnapshot();
    change(store);
    expect(told.bob).toBeGreaterThan(0);
    expect(told.carol).toBe(0);
    expect(bob.getSnapshot()).not.toBe(bobBefore);
    expect(bob.getSnapshot().version).toBeGreaterThan(bobBefore.version);
    expect(carol.getSnapshot()).toBe(carolBefore);
    await settle();
  });

  it('hands out the same observable per conversation and a frozen list that moves only when messages or statuses do', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(1)));
    const bob = store.directConversation(ME, BOB);
    expect(store.directConversation(BOB, ME)).toBe(bob);
    const first = bob.getSnapshot();
    expect(Object.isFrozen(first)).toBe(true);
    expect(Object.isFrozen(first.messages)).toBe(true);
    expect(first.messages).toBe(store.getConversation(ME, BOB));

    store.addReaction(seqId(1), '❤️', BOB);
    // Redrawn, with the very same list.
    expect(bob.getSnapshot()).not.toBe(first);
    expect(bob.getSnapshot().messages).toBe(first.messages);

    store.markRead([seqId(1)]);
    expect(bob.getSnapshot().messages).not.toBe(first.messages);
    expect(bob.getSnapshot().messages.map((m) => m.id)).toEqual([seqId(1)]);
    await settle();
  });

  it('a group message tells the group and the direct pair it is filed under; clearing everything tells all', async () => {
    const { store } = harness({ isKnownGroup: (id) => id === GROUP });
    const group = store.groupConversation(GROUP);
    const pair = store.directConversation(BOB, GROUP);
    const carol = store.directConversation(ME, CAROL);
    const told = observe({ group, pair, carol });
    store.addMessage(msg(seqId(1), { recipientPeerId: GROUP }));
    expect(told).toEqual({ group: 1, pair: 1, carol: 0 });
    expect(group.getSnapshot().messages.map((m) => m.id)).toEqual([seqId(1)]);

    await store.clearAllMessages();
    expect(told).toEqual({ group: 2, pair: 2, carol: 1 });
    expect(group.getSnapshot().messages).toEqual([]);
  });

  it('a start-up page tells each conversation once, however many of its rows it holds', async () => {
    const { store, db } = harness();
    db.seed([...Array.from({ length: 300 }, (_, i) => row(seqId(i))), row(seqId(300), { senderPeerId: CAROL })]);
    const bob = store.directConversation(ME, BOB);
    const carol = store.directConversation(ME, CAROL);
    const told = observe({ bob, carol });
    await store.loadMessages();
    // The page, then the reactions load (which touches no conversation here).
    expect(told).toEqual({ bob: 1, carol: 1 });
    expect(bob.getSnapshot().messages).toHaveLength(300);
  });
});
