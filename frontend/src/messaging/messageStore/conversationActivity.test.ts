import { describe, expect, it } from 'vitest';
import { BOB, CAROL, harness, ME, msg, seqId, settle, fakeTimersForEachTest } from '../testing/storeHarness';

fakeTimersForEachTest();

const GROUP = '01JGROUP0000000000000000AA';

const byConversation = (activity: ReturnType<ReturnType<typeof harness>['store']['conversationActivity']>) =>
  Object.fromEntries(activity.map((a) => [`${a.group ? 'group' : 'peer'}:${a.conversationId}`, [a.latestId, a.latestTime]]));

describe('conversation activity', () => {
  it('names each conversation of the local user by the other party or the group, with its newest message', async () => {
    const { store } = harness({ isKnownGroup: (id) => id === GROUP });
    store.addMessage(msg(seqId(1), { timestamp: 100 }));
    store.addMessage(msg(seqId(4), { senderPeerId: ME, recipientPeerId: BOB, timestamp: 400 }));
    store.addMessage(msg(seqId(2), { senderPeerId: CAROL, timestamp: 200 }));
    store.addMessage(msg(seqId(5), { senderPeerId: CAROL, recipientPeerId: GROUP, timestamp: 500 }));
    // A note to self and a message between two others are nobody's conversation here.
    store.addMessage(msg(seqId(6), { senderPeerId: ME, recipientPeerId: ME }));
    store.addMessage(msg(seqId(7), { senderPeerId: BOB, recipientPeerId: CAROL }));

    const activity = byConversation(store.conversationActivity(ME));
    expect(activity[`peer:${BOB}`]).toEqual([seqId(4), 400]);
    expect(activity[`peer:${CAROL}`]).toEqual([seqId(2), 200]);
    expect(activity[`group:${GROUP}`]).toEqual([seqId(5), 500]);
    expect(activity[`peer:${ME}`]).toBeUndefined();
    expect(Object.keys(activity)).toHaveLength(3);

    expect(store.latestDirectMessage(BOB, ME)?.id).toBe(seqId(4));
    expect(store.latestGroupMessage(GROUP)?.id).toBe(seqId(5));
    expect(store.latestDirectMessage(ME, 'd'.repeat(64))).toBeUndefined();
    await settle();
  });

  it('moves with the newest message by id: an older message caught up later and an edit leave it, a deletion moves it back', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(5), { timestamp: 500 }));
    store.addMessage(msg(seqId(3), { timestamp: 300 }));
    expect(store.latestDirectMessage(ME, BOB)?.id).toBe(seqId(5));
    store.editMessage(seqId(5), 'changed', false);
    expect(store.latestDirectMessage(ME, BOB)?.body).toBe('changed');
    store.deleteMessage(seqId(5));
    expect(byConversation(store.conversationActivity(ME))[`peer:${BOB}`]).toEqual([seqId(3), 300]);
    store.deleteMessage(seqId(3));
    expect(store.conversationActivity(ME)).toEqual([]);
    await settle();
  });

  it('counts a sealed arrival once the screens are told of it, not while its text is being opened', async () => {
    const { store } = harness();
    store.addMessage(msg(seqId(1), { timestamp: 100 }));
    let open!: (text: string) => void;
    const opened = new Promise<string>((resolve) => (open = resolve));
    store.addOpening(msg(seqId(2), { encrypted: true, body: 'ab'.repeat(40), timestamp: 200 }), opened);
    expect(store.latestDirectMessage(ME, BOB)?.id).toBe(seqId(1));
    expect(byConversation(store.conversationActivity(ME))[`peer:${BOB}`]).toEqual([seqId(1), 100]);
    open('hello');
    await settle();
    expect(store.latestDirectMessage(ME, BOB)?.id).toBe(seqId(2));
    expect(store.cachedDecryptedBody(store.latestDirectMessage(ME, BOB)!)).toBe('hello');
  });
});
