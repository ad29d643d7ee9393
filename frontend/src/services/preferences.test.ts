import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  botAutoApproveEnabled,
  notificationsEnabled,
  setNotificationsEnabled,
  soundsEnabled,
} from './preferences';
import { applyStoredTheme, getTheme, toggleTheme } from './theme';

describe('preferences', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [null, true, false],
    ['false', false, false],
    ['true', true, true],
    ['FALSE', true, false],
    ['0', true, false],
    ['yes', true, false],
  ])('stored %j: on/off switches read %j, bot auto-approve %j', (stored, on, autoApprove) => {
    if (stored !== null) {
      localStorage.setItem('quorvane:notifications', stored);
      localStorage.setItem('quorvane:sounds', stored);
      localStorage.setItem('quorvane:bot-auto-approve', stored);
    }
    expect(notificationsEnabled()).toBe(on);
    expect(soundsEnabled()).toBe(on);
    expect(botAutoApproveEnabled()).toBe(autoApprove);
  });

  it('stores switches as "true" or "false"', () => {
    setNotificationsEnabled(false);
    expect(localStorage.getItem('quorvane:notifications')).toBe('false');
    setNotificationsEnabled(true);
    expect(localStorage.getItem('quorvane:notifications')).toBe('true');
  });

  it('falls back to the defaults when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(notificationsEnabled()).toBe(true);
    expect(botAutoApproveEnabled()).toBe(false);
    expect(getTheme()).toBe('dark');
    expect(() => toggleTheme()).not.toThrow();
  });
});

describe('theme', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.className = '';
  });

  it.each([
    [null, 'dark'],
    ['dark', 'dark'],
    ['light', 'light'],
    ['sepia', 'dark'],
  ])('stored %j applies %s', (stored, theme) => {
    if (stored !== null) localStorage.setItem('quorvane:theme', stored);
    applyStoredTheme();
    expect(document.documentElement.classList.contains('dark')).toBe(theme === 'dark');
  });

  it('toggles, stores and applies the other theme', () => {
    applyStoredTheme();
    expect(toggleTheme()).toBe('light');
    expect(localStorage.getItem('quorvane:theme')).toBe('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(toggleTheme()).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });
});
