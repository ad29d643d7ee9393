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
