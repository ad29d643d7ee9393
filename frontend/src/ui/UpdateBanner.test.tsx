import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../services/logger';
import { checkForUpdate, resetUpdatesForTests } from '../services/updates';
import { deferred } from './testing';
import { UpdateBanner } from './UpdateBanner';

describe('update banner', () => {
  beforeEach(() => {
    resetLogThreshold();
    resetUpdatesForTests();
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    delete window.__quorvaneShell;
    vi.restoreAllMocks();
  });

  it('shows a found version, installs on "Update", and hides on dismiss until a newer version', async () => {
    const install = deferred<void>();
    const offers = [{ version: '0.5.0' }, { version: '0.6.0' }];
    window.__quorvaneShell = {
      checkUpdate: async () => offers.shift() ?? null,
      downloadAndInstall: () => install.promise,
      restart: vi.fn(),
    };
    const { container } = render(<UpdateBanner />);
    expect(container.textContent).toBe('');

    await act(() => checkForUpdate());
    expect(screen.getByText('v0.5.0 available')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Dismiss update notification' }));
    expect(container.textContent).toBe('');

    await act(() => checkForUpdate());
    expect(screen.getByText('v0.6.0 available')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    expect(screen.getByText('Installing...')).toBeTruthy();
    await act(async () => install.resolve());
    expect(window.__quorvaneShell.restart).toHaveBeenCalledTimes(1);
  });
});
