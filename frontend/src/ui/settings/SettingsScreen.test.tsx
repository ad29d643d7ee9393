import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setCommandTransport } from '../../services/commands';
import { followSystemTheme, stopFollowingSystemTheme } from '../../services/theme';
import { fakeChat, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { SettingsScreen } from './SettingsScreen';

function open(chat: FakeChat) {
  return renderWith(chat, <SettingsScreen onClose={() => {}} sidebarOpen onOpenSidebar={() => {}} />);
}

describe('settings', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.classList.add('dark');
    setCommandTransport({
      call: async (name: string) => {
        if (name === 'db_get_crash_reports') return [];
        if (name === 'db_get_crash_reporting_enabled') return false;
        return null;
      },
    } as never);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    setCommandTransport(null);
  });

  it('saves the display name and says "Saved" for two seconds', async () => {
    const chat = fakeChat();
    open(chat);
    const field = screen.getByRole('textbox', { name: 'Display name' }) as HTMLInputElement;
    expect(field.value).toBe('alice');
    expect(field.maxLength).toBe(50);
    fireEvent.change(field, { target: { value: '  alice smith ' } });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByRole('button', { name: '...' })).toBeTruthy();
    await act(async () => {});
    expect(chat.ops.updateDisplayName).toHaveBeenCalledWith('alice smith');
    expect(screen.getByText('Saved')).toBeTruthy();
    act(() => vi.advanceTimersByTime(2_000));
    expect(screen.queryByText('Saved')).toBeNull();
  });

  it.each([
    ['   ', 'Name cannot be empty'],
    ['x'.repeat(51), 'Name must be 50 characters or fewer'],
  ])('refuses the name %j with "%s"', (name, error) => {
    const chat = fakeChat();
    open(chat);
    const field = screen.getByRole('textbox', { name: 'Display name' });
    // The field's own limit is bypassed here to check the screen's.
    field.removeAttribute('maxLength');
    fireEvent.change(field, { target: { value: name } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByText(error)).toBeTruthy();
    expect(chat.ops.updateDisplayName).not.toHaveBeenCalled();
  });

  it('shows the command error text when saving fails', async () => {
    const chat = fakeChat();
    chat.ops.updateDisplayName.mockRejectedValueOnce('save failed: disk full');
    open(chat);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('save failed: disk full')).toBeTruthy();
  });

  it('deletes all messages only after confirming', async () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1) });
    open(chat);
    fireEvent.click(screen.getByRole('button', { name: 'Delete all messages' }));
    expect(screen.getByText('Permanently delete all chat history.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(chat.store.size).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Delete all messages' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    expect(chat.store.size).toBe(0);
    await waitFor(() => expect(chat.db.callsOf('db_clear_messages').length).toBe(1));
  });

  it('switches the theme and words the button after the other theme', () => {
    open(fakeChat());
    fireEvent.click(screen.getByRole('button', { name: 'Switch to light' }));
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(localStorage.getItem('quorvane:theme')).toBe('light');
    fireEvent.click(screen.getByRole('button', { name: 'Switch to dark' }));
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('words the theme button after a system change while no theme is picked', () => {
    let dark = true;
    let onChange = () => {};
    vi.stubGlobal('matchMedia', () => ({
      get matches() {
        return dark;
      },
      addEventListener: (_type: string, listener: () => void) => (onChange = listener),
      removeEventListener: () => {},
    }));
    followSystemTheme();
    open(fakeChat());
    expect(screen.getByRole('button', { name: 'Switch to light' })).toBeTruthy();
    dark = false;
    act(() => onChange());
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(screen.getByRole('button', { name: 'Switch to dark' })).toBeTruthy();
    stopFollowingSystemTheme();
    vi.unstubAllGlobals();
  });

  it('keeps the notification preferences', () => {
    open(fakeChat());
    const desktop = screen.getByRole('checkbox', { name: 'Desktop notifications' }) as HTMLInputElement;
    expect(desktop.checked).toBe(true);
    fireEvent.click(desktop);
    expect(localStorage.getItem('quorvane:notifications')).toBe('false');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Notification sounds' }));
    expect(localStorage.getItem('quorvane:sounds')).toBe('false');
    const nameOnly = screen.getByRole('checkbox', { name: 'Name only (hide the message text)' }) as HTMLInputElement;
    expect(nameOnly.checked).toBe(false);
    fireEvent.click(nameOnly);
    expect(localStorage.getItem('quorvane:notification-name-only')).toBe('true');
  });

  it('resets the identity after confirming, forgets its name for the unlock screen, then reloads', async () => {
    localStorage.setItem('quorvane:last-identity', JSON.stringify({ name: 'alice', shortId: 'abcdef' }));
    const chat = fakeChat();
    open(chat);
    fireEvent.click(screen.getByRole('button', { name: 'Reset identity' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm reset' }));
    await waitFor(() => expect(chat.ops.reload).toHaveBeenCalled());
    expect(chat.ops.resetIdentity).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('quorvane:last-identity')).toBeNull();
  });

  it('shows the crash report count and the empty list', async () => {
    open(fakeChat());
    fireEvent.click(await screen.findByRole('button', { name: 'View crash reports (0)' }));
    expect(screen.getByText('No crash reports recorded.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Hide crash reports (0)' })).toBeTruthy();
  });
});
