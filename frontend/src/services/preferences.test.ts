import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  botAutoApproveEnabled,
  notificationNameOnly,
  notificationsEnabled,
  setNotificationsEnabled,
  soundsEnabled,
} from './preferences';
import { applyStoredTheme, followSystemTheme, getTheme, stopFollowingSystemTheme, subscribeTheme, toggleTheme } from './theme';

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
  ])('stored %j: on/off switches read %j, bot auto-approve and name only %j', (stored, on, offUnlessTrue) => {
    if (stored !== null) {
      localStorage.setItem('quorvane:notifications', stored);
      localStorage.setItem('quorvane:sounds', stored);
      localStorage.setItem('quorvane:bot-auto-approve', stored);
      localStorage.setItem('quorvane:notification-name-only', stored);
    }
    expect(notificationsEnabled()).toBe(on);
    expect(soundsEnabled()).toBe(on);
    expect(botAutoApproveEnabled()).toBe(offUnlessTrue);
    expect(notificationNameOnly()).toBe(offUnlessTrue);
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

/** A stand-in for the system's colour-scheme query that the test can flip. */
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal('matchMedia', (text: string) => {
    expect(text).toBe('(prefers-color-scheme: dark)');
    return query;
  });
  return {
    set(next: boolean) {
      dark = next;
      for (const listener of [...listeners]) listener();
    },
    listeners,
  };
}

const darkApplied = () => document.documentElement.classList.contains('dark');

describe('theme', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.className = '';
  });
  afterEach(() => {
    stopFollowingSystemTheme();
    vi.unstubAllGlobals();
  });

  it.each([
    [null, false, 'light'],
    [null, true, 'dark'],
    ['sepia', false, 'light'],
    ['sepia', true, 'dark'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
  ])('stored %j with a dark system %s applies %s', (stored, systemDark, theme) => {
    fakeSystemScheme(systemDark);
    if (stored !== null) localStorage.setItem('quorvane:theme', stored);
    applyStoredTheme();
    expect(getTheme()).toBe(theme);
    expect(darkApplied()).toBe(theme === 'dark');
  });

  it('is dark where the web view cannot tell the system preference', () => {
    vi.stubGlobal('matchMedia', undefined);
    applyStoredTheme();
    expect(darkApplied()).toBe(true);
  });

  it('follows the system until the user picks a theme, then keeps the pick', () => {
    const system = fakeSystemScheme(false);
    followSystemTheme();
    expect(darkApplied()).toBe(false);
    system.set(true);
    expect(darkApplied()).toBe(true);
    system.set(false);
    expect(darkApplied()).toBe(false);

    expect(toggleTheme()).toBe('dark');
    system.set(true);
    system.set(false);
    expect(darkApplied()).toBe(true);
    expect(localStorage.getItem('quorvane:theme')).toBe('dark');
  });

  it('listens to the system once, however often it is asked to follow', () => {
    const system = fakeSystemScheme(true);
    followSystemTheme();
    followSystemTheme();
    expect(system.listeners.size).toBe(1);
    stopFollowingSystemTheme();
    expect(system.listeners.size).toBe(0);
  });

  it('tells subscribers when a theme is applied', () => {
    fakeSystemScheme(false);
    const seen: string[] = [];
    const stop = subscribeTheme(() => seen.push(getTheme()));
    toggleTheme();
    toggleTheme();
    stop();
    toggleTheme();
    expect(seen).toEqual(['dark', 'light']);
  });

  it('toggles, stores and applies the other theme', () => {
    fakeSystemScheme(true);
    applyStoredTheme();
    expect(toggleTheme()).toBe('light');
    expect(localStorage.getItem('quorvane:theme')).toBe('light');
    expect(darkApplied()).toBe(false);
    expect(toggleTheme()).toBe('dark');
    expect(darkApplied()).toBe(true);
  });
});
