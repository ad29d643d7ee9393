/**
 * Guarded access to the web view's local storage. Storage can throw (disabled,
 * quota, privacy mode); every caller falls back to its default instead.
 */

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // The preference simply is not kept.
  }
}
