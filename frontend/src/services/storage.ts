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

/**
 * `window.localStorage` as the key-value storage handed to the networking
 * code; looked up per call, so a storage that throws on access throws there
 * (and the callers' guards treat it as empty) instead of at start-up.
 */
export const browserLocalStorage = {
  getItem: (key: string): string | null => window.localStorage.getItem(key),
  setItem: (key: string, value: string): void => window.localStorage.setItem(key, value),
  removeItem: (key: string): void => window.localStorage.removeItem(key),
};

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // The preference simply is not kept.
  }
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Nothing was kept, or it stays: either way there is nothing to do.
  }
}
