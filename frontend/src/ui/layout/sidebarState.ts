import { readStored, writeStored } from '../../services/storage';
import { STORAGE_KEYS } from '../../services/storageKeys';

/** The stored sidebar state: only the text "false" means collapsed. */
export function storedSidebarOpen(): boolean {
  return readStored(STORAGE_KEYS.sidebar) !== 'false';
}

export function storeSidebarOpen(open: boolean): void {
  writeStored(STORAGE_KEYS.sidebar, String(open));
}

export const NARROW_WIDTH = 640;
