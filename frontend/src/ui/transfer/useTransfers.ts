import { useEffect, useState } from 'react';
import type { TransferManager, TransferSnapshot } from '../../transfer';
import { useChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';

const EMPTY: TransferSnapshot = Object.freeze({ transfers: new Map(), offers: [], dirOffers: [], staged: new Map() });
const emptyStore = { subscribe: () => () => {}, getSnapshot: () => EMPTY };

/** The transfer module and a slice of its snapshot; nothing while the module does not run. */
export function useTransfers<T>(selector: (snapshot: TransferSnapshot) => T, isEqual?: (a: T, b: T) => boolean): [TransferManager | undefined, T] {
  const transfers = useChatApi().transfers;
  const value = useStore(transfers?.store ?? emptyStore, selector, isEqual);
  return [transfers, value];
}

/** An object URL of an image file for its preview (null while loading or when there is none); revoked on unmount. */
export function usePreview(transfers: TransferManager | undefined, path: string | undefined, name: string, enabled: boolean): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!transfers || !path || !enabled) return undefined;
    let live = true;
    let made: string | null = null;
    void transfers.readPreview(path, name).then((result) => {
      made = result;
      if (live) setUrl(result);
      else if (result) URL.revokeObjectURL(result);
    });
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
      setUrl(null);
    };
  }, [transfers, path, name, enabled]);
  return url;
}
