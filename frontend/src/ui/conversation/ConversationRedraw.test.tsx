import { act, cleanup, screen } from '@testing-library/react';
import { Profiler, createElement, memo, type ComponentProps } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BOB, CAROL, fakeChat, ME, renderWith, seqId } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';

// Every drawing of a message row, by message id.
const drawnRows = vi.hoisted(() => [] as string[]);
vi.mock('./MessageRow', async (importOriginal) => {
  const real = await importOriginal<typeof import('./MessageRow')>();
  const Counted = memo(function Counted(props: ComponentProps<typeof real.MessageRow>) {
    drawnRows.push(props.message.id);
    return createElement(real.MessageRow, props);
  });
  return { ...real, MessageRow: Counted };
});

const GROUP = '01JGROUP0000000000000000AA';

/** Carol's conversation open, with a few messages of hers; bob writes meanwhile. */
function carolOpen() {
  const chat = fakeChat();
  chat.knownGroups.add(GROUP);
  chat.groupKeys.set(GROUP, ['9'.repeat(64)]);
  chat.keys.set(BOB, 'f'.repeat(64));
  const carols = [1, 2, 3].map((n) => chat.add({ id: seqId(n), senderPeerId: CAROL, senderName: 'carol', body: `carol ${n}` }));
  let commits = 0;
  renderWith(
    chat,
    <Profiler id="carol" onRender={() => (commits += 1)}>
      <DirectConversation peerId={CAROL} peerName="carol" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />
    </Profiler>,
  );
  return { chat, carols, commits: () => commits };
}

const carolRowsDrawn = (ids: readonly string[]) => drawnRows.filter((id) => ids.includes(id));

describe('one conversation redraws for its own messages only', () => {
  afterEach(() => {
    cleanup();
    drawnRows.length = 0;
  });

  it('messages, receipts, reactions, unread counts and opened texts of another conversation redraw none of its rows', async () => {
    const { chat, carols, commits } = carolOpen();
    const carolIds = carols.map((m) => m.id);
    expect(carolRowsDrawn(carolIds)).toEqual(carolIds);
    drawnRows.length = 0;
    const before = commits();

    await act(async () => {
      for (let n = 10; n < 30; n += 1) {
        chat.add({ id: seqId(n), body: `bob ${n}` });
        chat.store.incrementUnread(BOB);
      }
      chat.add({ id: seqId(30), senderPeerId: ME, recipientPeerId: BOB, body: 'to bob' });
      chat.store.markSent(seqId(30));
      chat.store.markRead([seqId(30)]);
      chat.store.addReaction(seqId(10), '👍', ME);
      chat.add({ id: seqId(31), body: 'sealed', encrypted: true });
      await chat.store.bodies.open(chat.store.getMessage(seqId(31))!);
      chat.add({ id: seqId(32), recipientPeerId: GROUP, body: 'to the group' });
    });

    expect(chat.store.cachedDecryptedBody(chat.store.getMessage(seqId(31))!)).toBe('opened:sealed');
    expect(drawnRows).toEqual([]);
    expect(commits()).toBe(before);
  });

  it('a message of its own draws that row and leaves the drawn ones alone', () => {
    const { chat, carols, commits } = carolOpen();
    drawnRows.length = 0;
    const before = commits();
    act(() => void chat.add({ id: seqId(40), senderPeerId: CAROL, senderName: 'carol', body: 'carol again' }));
    expect(screen.getByText('carol again')).toBeTruthy();
    expect(drawnRows).toEqual([seqId(40)]);
    expect(commits()).toBeGreaterThan(before);
    // A reaction on one of its rows redraws that row alone.
    drawnRows.length = 0;
    act(() => void chat.store.addReaction(carols[0]!.id, '🎉', ME));
    expect(drawnRows).toEqual([carols[0]!.id]);
  });
});
