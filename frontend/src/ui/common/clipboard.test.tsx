import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MainLayout } from '../layout/MainLayout';
import { fakeChat, ME, renderWith } from '../testing/fakeChatApi';
import { copyText } from './clipboard';

describe('copying', () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('falls back to a hidden field and the copy command when the clipboard is refused', async () => {
    let copied: string | null = null;
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: () => Promise.reject(new Error('denied')) } });
    document.execCommand = vi.fn(() => {
      copied = (document.activeElement as HTMLTextAreaElement | null)?.value ?? null;
      return true;
    });
    await copyText('the id');
    expect(copied).toBe('the id');
    expect(document.querySelector('textarea')).toBeNull();
  });

  it('copies the peer id from the footer and says so for two seconds', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    vi.useFakeTimers();
    renderWith(fakeChat(), <MainLayout />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy your peer ID' })));
    expect(writeText).toHaveBeenCalledWith(ME);
    expect(screen.getByRole('button', { name: 'Peer ID copied!' })).toBeTruthy();
    act(() => vi.advanceTimersByTime(2_000));
    expect(screen.getByRole('button', { name: 'Copy your peer ID' })).toBeTruthy();
  });
});
