import { createEventStore } from './eventStore';
import { STORAGE_KEYS } from './storageKeys';
import { readStored, writeStored } from './storage';

export type Theme = 'light' | 'dark';

const SYSTEM_DARK_QUERY = '(prefers-color-scheme: dark)';

/** The theme the user picked, or null while they have picked none (the system's then applies). */
export function chosenTheme(): Theme | null {
  const stored = readStored(STORAGE_KEYS.theme);
  return stored === 'light' || stored === 'dark' ? stored : null;
}

function systemQuery(): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  try {
    return window.matchMedia(SYSTEM_DARK_QUERY);
  } catch {
    return null;
  }
}

/** The system's light or dark preference; dark where the web view cannot tell. */
export function systemTheme(): Theme {
  const query = systemQuery();
  if (query === null) return 'dark';
  return query.matches ? 'dark' : 'light';
}

export function getTheme(): Theme {
  return chosenTheme() ?? systemTheme();
}

const themeChanges = createEventStore();

/** Told whenever a theme is applied, for controls that word themselves after it (read `getTheme`). */
export const subscribeTheme = (callback: () => void): (() => void) => themeChanges.subscribe(callback);

export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle('dark', theme === 'dark');
  themeChanges.notify();
}

export function applyStoredTheme(): void {
  applyTheme(getTheme());
}

let stopFollowing: (() => void) | null = null;

/**
 * Applies the theme now and again whenever the system's preference changes,
 * for as long as the user has picked no theme of their own. Installed once.
 */
export function followSystemTheme(): void {
  applyStoredTheme();
  if (stopFollowing) return;
  const query = systemQuery();
  if (!query || typeof query.addEventListener !== 'function') return;
  const onChange = () => {
    if (chosenTheme() === null) applyTheme(systemTheme());
  };
  query.addEventListener('change', onChange);
  stopFollowing = () => {
    query.removeEventListener('change', onChange);
    stopFollowing = null;
  };
}

/** For tests: stops following the system's preference. */
export function stopFollowingSystemTheme(): void {
  stopFollowing?.();
}

/** Stores and applies the other theme; returns the new one. From then on the system's preference is not followed. */
export function toggleTheme(): Theme {
  const next: Theme = getTheme() === 'dark' ? 'light' : 'dark';
  writeStored(STORAGE_KEYS.theme, next);
  applyTheme(next);
  return next;
}
