/**
 * The observable through which in-memory stores tell screens they changed.
 * Screens subscribe and re-read the owning store whenever the version moves
 * (it plugs straight into React's useSyncExternalStore).
 */
export interface EventStore {
  notify(): void;
  subscribe(callback: () => void): () => void;
  getVersion(): number;
}

export function createEventStore(): EventStore {
  const subscribers = new Set<() => void>();
  let version = 0;
  return {
    notify() {
      version += 1;
      // A Set iterates in insertion order: subscribers are called in subscription order.
      for (const callback of [...subscribers]) callback();
    },
    subscribe(callback) {
      // Wrap so that subscribing the same function twice gives two independent entries.
      const entry = () => callback();
      subscribers.add(entry);
      return () => {
        subscribers.delete(entry);
      };
    },
    getVersion: () => version,
  };
}

/**
 * What a screen reads from a store: a change signal and the current
 * snapshot. A snapshot is never changed in place: every change replaces it,
 * so comparing snapshots (or parts of them) by identity tells what moved.
 */
export interface ReadableStore<S> {
  subscribe(callback: () => void): () => void;
  getSnapshot(): S;
}

/** A store holding one immutable snapshot that its owner replaces. */
export interface SnapshotStore<S> extends ReadableStore<S> {
  /** Replaces the snapshot and tells subscribers; a snapshot identical to the current one changes nothing. */
  set(next: S): void;
  /** Replaces the snapshot with `change(current)`. */
  update(change: (current: S) => S): void;
}

export function createSnapshotStore<S>(initial: S): SnapshotStore<S> {
  const events = createEventStore();
  let current = initial;
  const set = (next: S): void => {
    if (Object.is(next, current)) return;
    current = next;
    events.notify();
  };
  return {
    subscribe: (callback) => events.subscribe(callback),
    getSnapshot: () => current,
    set,
    update: (change) => set(change(current)),
  };
}
