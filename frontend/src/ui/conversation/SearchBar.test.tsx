import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../../messaging/messageStore';
import { BOB, fakeChat, NOW, renderWith, seqId } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';
import { SearchBar } from './SearchBar';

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

  it('keeps only the highlights of a snippet as markup', async () => {
    const search = vi.fn(async () => [result('1', 'say <mark>hello</mark> <img src=x onerror=alert(1)><script>x()</script>', '')]);
    const { container } = render(<SearchBar search={search} onChoose={() => {}} onClose={() => {}} />);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'hello' } });
    await act(async () => vi.advanceTimersByTime(300));
    const found = screen.getByTestId('search-result');
    expect([...found.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['hello']);
    expect(container.querySelector('img, script')).toBeNull();
    expect(found.textContent).toContain('Unknown');
    expect(found.querySelector('.result-snippet')!.textContent).toBe('say hello x()');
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
});
