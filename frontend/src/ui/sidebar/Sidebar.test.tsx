import { act, cleanup, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { BOB, CAROL, fakeChat, renderWith, seqId } from '../testing/fakeChatApi';
import { Sidebar } from './Sidebar';

describe('sidebar', () => {
  afterEach(cleanup);

  it('redraws when whom the user wrote with changes, not on every message', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: BOB, senderName: 'bob' });
    let renders = 0;
    const noop = () => {};
    renderWith(
      chat,
      <Profiler id="sidebar" onRender={() => (renders += 1)}>
        <Sidebar selection={null} onSelectPeer={noop} onSelectGroup={noop} onOpenSettings={noop} onCollapse={noop} />
      </Profiler>,
    );
    expect(screen.getAllByTestId('recent-peer').map((row) => row.textContent)).toEqual(['bob (offline)']);
    const afterFirstDraw = renders;

    act(() => {
      for (let n = 2; n < 12; n += 1) chat.add({ id: seqId(n), senderPeerId: BOB, senderName: 'bob' });
    });
    expect(renders).toBe(afterFirstDraw);

    act(() => {
      chat.add({ id: seqId(20), senderPeerId: CAROL, senderName: 'carol' });
    });
    expect(renders).toBeGreaterThan(afterFirstDraw);
    expect(screen.getAllByTestId('recent-peer').map((row) => row.textContent).sort()).toEqual(['bob (offline)', 'carol (offline)']);
  });

  it('counts unread messages on every row but the open conversation', () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), senderPeerId: BOB, senderName: 'bob' });
    chat.add({ id: seqId(2), senderPeerId: CAROL, senderName: 'carol' });
    chat.store.incrementUnread(BOB);
    chat.store.incrementUnread(CAROL);
    const noop = () => {};
    renderWith(
      chat,
      <Sidebar selection={{ kind: 'peer', id: BOB }} onSelectPeer={noop} onSelectGroup={noop} onOpenSettings={noop} onCollapse={noop} />,
    );
    const badgeOf = (name: string) =>
      screen.getAllByTestId('recent-peer').find((row) => row.textContent?.startsWith(name))?.querySelector('[data-testid="unread"]')?.textContent ?? null;
    expect(badgeOf('bob')).toBeNull();
    expect(badgeOf('carol')).toBe('1');
  });
});
