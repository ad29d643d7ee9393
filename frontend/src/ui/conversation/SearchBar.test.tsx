import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../../messaging/messageStore';
import { fakeGroupApi } from '../groups/fakeGroupApi';
import { BOB, CAROL, fakeChat, ME, NOW, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';
import { GroupConversation } from './GroupConversation';
import { SearchBar } from './SearchBar';
import { recordScrolls } from '../testing/scrolls';

const GROUP = '01JGROUP0000000000000000AA';

const result = (id: string, snippet: string, senderName = 'bob'): SearchResult => ({ messageId: id, snippet, senderName, timestamp: NOW });

describe('search', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('asks 300 ms after the last key, with the query as typed and a limit of 20', async () => {
    const search = vi.fn(async () => [] as SearchResult[]);
    render(<SearchBar search={search} onChoose={() => {}} onClose={() => {}} />);
    const box = screen.getByRole('searchbox', { name: 'Search all messages...' });
    expect(document.activeElement).toBe(box);
    fireEvent.change(box, { target: { value: 'he' } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(box, { target: { value: 'hello ' } });
    act(() => vi.advanceTimersByTime(299));
    expect(search).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(search.mock.calls).toEqual([['hello ', 20]]);
    expect(screen.getByText('No results found')).toBeTruthy();

    fireEvent.change(box, { target: { value: '   ' } });
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(search).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('No results found')).toBeNull();
  });

  it('draws a snippet as text, with the words searched for marked', async () => {
    const snippet = 'say <mark>hello</mark> <img src=x onerror=alert(1)><script>x()</script> hello';
    const search = vi.fn(async () => [result('1', snippet, '')]);
    const { container } = render(<SearchBar search={search} onChoose={() => {}} onClose={() => {}} />);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'hello' } });
    await act(async () => vi.advanceTimersByTime(300));
    const found = screen.getByTestId('search-result');
    expect([...found.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['hello', 'hello']);
    expect(container.querySelector('img, script')).toBeNull();
    expect(found.textContent).toContain('Unknown');
    expect(found.querySelector('.result-snippet')!.textContent).toBe('say hello <img src=x onerror=alert(1)><script>x()</script> hello');
  });

  it('shows no results when the search fails', async () => {
    const search = vi.fn(async () => Promise.reject('search failed: no such table'));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    render(<SearchBar search={search} onChoose={() => {}} onClose={() => {}} />);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'x' } });
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.queryByTestId('search-result')).toBeNull();
    expect(console.warn).toHaveBeenCalledWith('[db]', 'search failed:', 'search failed: no such table');
    vi.restoreAllMocks();
  });

  it('closes on Escape', () => {
    const onClose = vi.fn();
    render(<SearchBar search={vi.fn()} onChoose={() => {}} onClose={onClose} />);
    fireEvent.keyDown(screen.getByRole('searchbox'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });

  it('outlines a result of the open conversation and leaves the view for one of another', async () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1), body: 'hello there' });
    chat.db.extra.set('db_search_messages', (args) =>
      args.query === 'other' ? [result(seqId(99), 'elsewhere')] : [result(seqId(1), '<mark>hello</mark> there')],
    );
    renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);

    fireEvent.click(screen.getByRole('button', { name: 'Search messages' }));
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'hello' } });
    await act(async () => vi.advanceTimersByTime(300));
    fireEvent.click(screen.getByTestId('search-result'));
    expect(screen.queryByRole('searchbox')).toBeNull();
    const row = document.querySelector(`[data-message-id="${seqId(1)}"]`)!;
    expect(row.classList.contains('highlighted')).toBe(true);
    act(() => vi.advanceTimersByTime(2_000));
    expect(row.classList.contains('highlighted')).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Search messages' }));
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'other' } });
    await act(async () => vi.advanceTimersByTime(300));
    fireEvent.click(screen.getByTestId('search-result'));
    expect(screen.queryByRole('searchbox')).toBeNull();
    expect(document.querySelector('.highlighted')).toBeNull();
  });

  /** alice's messages: with bob, with carol, in a group, to herself; every one a search result. */
  function everywhere(): FakeChat {
    const chat = fakeChat({ peers: [{ peerId: CAROL, displayName: 'carol', fingerprint: 'x' }] });
    chat.knownGroups.add(GROUP);
    chat.api.groups = fakeGroupApi([{ id: GROUP, name: 'team', members: [ME, BOB, CAROL], hasKey: false }]);
    chat.add({ id: seqId(1), body: 'word with bob' });
    chat.add({ id: seqId(2), senderPeerId: ME, recipientPeerId: CAROL, body: 'word to carol' });
    chat.add({ id: seqId(3), senderPeerId: CAROL, recipientPeerId: GROUP, body: 'word in the team' });
    chat.add({ id: seqId(4), senderPeerId: ME, recipientPeerId: ME, body: 'word to myself' });
    chat.add({ id: seqId(5), body: 'word deleted since' });
    chat.store.deleteMessage(seqId(5));
    const found = [1, 2, 3, 4, 5, 99].map((n) => result(seqId(n), '<mark>word</mark> ...'));
    chat.db.extra.set('db_search_messages', () => found);
    return chat;
  }

  async function searchFor(query: string) {
    fireEvent.click(screen.getByRole('button', { name: 'Search messages' }));
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: query } });
    await act(async () => vi.advanceTimersByTime(300));
  }

  it("names each result's conversation and leaves out deleted messages", async () => {
    const chat = everywhere();
    renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    await searchFor('word');
    const places = screen.getAllByTestId('search-result').map((r) => within(r).queryByTestId('result-place')?.textContent ?? null);
    // bob by his last name in a message, carol as present, the group, alice herself; a message not held: unnamed.
    expect(places).toEqual(['bob', 'carol', 'team', 'alice', null]);
  });

  it('a result of another conversation opens that conversation at the message; one not held only closes the bar', async () => {
    const chat = everywhere();
    const onOpenConversation = vi.fn();
    renderWith(
      chat,
      <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} onOpenConversation={onOpenConversation} />,
    );
    const choose = async (n: number) => {
      await searchFor('word');
      fireEvent.click(screen.getAllByTestId('search-result')[n]!);
    };
    await choose(1);
    expect(onOpenConversation).toHaveBeenLastCalledWith({ kind: 'peer', id: CAROL }, seqId(2));
    expect(screen.queryByRole('searchbox')).toBeNull();
    await choose(2);
    expect(onOpenConversation).toHaveBeenLastCalledWith({ kind: 'group', id: GROUP }, seqId(3));
    await choose(3);
    expect(onOpenConversation).toHaveBeenLastCalledWith({ kind: 'peer', id: ME }, seqId(4));
    await choose(4);
    expect(onOpenConversation).toHaveBeenCalledTimes(3);
    // The open conversation's own result stays here.
    await choose(0);
    expect(onOpenConversation).toHaveBeenCalledTimes(3);
    expect(document.querySelector(`[data-message-id="${seqId(1)}"]`)!.classList.contains('highlighted')).toBe(true);
  });

  it('a conversation opened at a message shows it in the middle of the view, outlined for 2 s; a group one too', () => {
    const scrolls = recordScrolls();
    try {
      const chat = everywhere();
      for (let i = 10; i < 60; i += 1) chat.add({ id: seqId(i), senderPeerId: CAROL, body: `later ${i}` });
      renderWith(
        chat,
        <DirectConversation peerId={CAROL} peerName="carol" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} openAt={seqId(2)} />,
      );
      const row = document.querySelector(`[data-message-id="${seqId(2)}"]`)!;
      expect(row.classList.contains('highlighted')).toBe(true);
      expect(scrolls.scrolled.at(-1)).toEqual({ el: row, block: 'center' });
      act(() => vi.advanceTimersByTime(2_000));
      expect(row.classList.contains('highlighted')).toBe(false);
      cleanup();

      renderWith(
        chat,
        <GroupConversation groupId={GROUP} groupApi={chat.api.groups!} sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} openAt={seqId(3)} />,
      );
      const inGroup = document.querySelector(`[data-message-id="${seqId(3)}"]`)!;
      expect(inGroup.classList.contains('highlighted')).toBe(true);
      expect(scrolls.scrolled.at(-1)).toEqual({ el: inGroup, block: 'center' });
    } finally {
      scrolls.restore();
    }
  });
});
