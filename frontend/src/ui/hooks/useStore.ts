import { useCallback, useRef, useSyncExternalStore } from 'react';
import type { ReadableStore } from '../../services/eventStore';

export type { ReadableStore };

export type Equality<T> = (a: T, b: T) => boolean;

/** Equal when both are the same value, or objects/arrays whose own entries are the same values. */
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keysA = Object.keys(a);
  const keysB = Object.keys(b);
  if (keysA.length !== keysB.length) return false;
  return keysA.every(
    (key) => Object.hasOwn(b, key) && Object.is((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]),
  );
}

/**
 * The slice of a store's snapshot that a component draws. The component
 * redraws when the store changes and the selected slice is no longer equal
 * (by `isEqual`, identity by default) to the one it drew; a change elsewhere
 * in the store leaves it alone.
 */
export function useStore<S, T>(
  store: ReadableStore<S>,
  selector: (snapshot: S) => T,
  isEqual: Equality<T> = Object.is,
): T {
  // The last selection, kept so that an equal new selection returns the old
  // value and React sees no change.
  const last = useRef<{ store: ReadableStore<S>; snapshot: S; selector: (snapshot: S) => T; value: T } | null>(null);

  const getSelection = (): T => {
    const snapshot = store.getSnapshot();
    const previous = last.current;
    if (previous !== null && previous.store === store) {
      if (previous.snapshot === snapshot && previous.selector === selector) return previous.value;
      const value = selector(snapshot);
      if (isEqual(previous.value, value)) {
        last.current = { store, snapshot, selector, value: previous.value };
        return previous.value;
      }
      last.current = { store, snapshot, selector, value };
      return value;
    }
    const value = selector(snapshot);
    last.current = { store, snapshot, selector, value };
    return value;
  };

  const subscribe = useCallback((callback: () => void) => store.subscribe(callback), [store]);
  return useSyncExternalStore(subscribe, getSelection, getSelection);
}
