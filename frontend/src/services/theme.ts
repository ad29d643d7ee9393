import { STORAGE_KEYS } from './storageKeys';
import { readStored, writeStored } from './storage';

export type Theme = 'light' | 'dark';

export function getTheme(): Theme {
  return readStored(STORAGE_KEYS.theme) === 'light' ? 'light' : 'dark';
}

export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

export function applyStoredTheme(): void {
  applyTheme(getTheme());
}

/** Stores and applies the other theme; returns the new one. */
export function toggleTheme(): Theme {
  const next: Theme = getTheme() === 'dark' ? 'light' : 'dark';
  writeStored(STORAGE_KEYS.theme, next);
  applyTheme(next);
  return next;
}
