import { describe, expect, it } from 'vitest';
import { createEventStore, createSnapshotStore } from './eventStore';

describe('event store', () => {
  it('raises the version before calling subscribers, in subscription order', () => {
    const store = createEventStore();
    const seen: string[] = [];
    store.subscribe(() => seen.push(`a${store.getVersion()}`));
    store.subscribe(() => seen.push(`b${store.getVersion()}`));
    expect(store.getVersion()).toBe(0);
    store.notify();
    store.notify();
    expect(seen).toEqual(['a1', 'b1', 'a2', 'b2']);
  });

  it('stops calling a subscriber once removed, also when it unsubscribes during a notify', () => {
    const store = createEventStore();
    const calls: string[] = [];
    const removeA = store.subscribe(() => {
      calls.push('a');
      removeA();
    });
    const removeB = store.subscribe(() => calls.push('b'));
    store.notify();
    removeB();
    store.notify();
    expect(calls).toEqual(['a', 'b']);
    expect(store.getVersion()).toBe(2);
  });

  it('treats the same callback subscribed twice as two subscriptions', () => {
    const store = createEventStore();
    let count = 0;
    const callback = () => count++;
    const first = store.subscribe(callback);
    store.subscribe(callback);
    first();
    store.notify();
    expect(count).toBe(1);
  });
});

describe('snapshot store', () => {
  it('hands out the snapshot it was given and tells subscribers only when it is replaced', () => {
    const first = { count: 1 };
    const store = createSnapshotStore(first);
    let calls = 0;
    store.subscribe(() => calls++);
    store.set(first);
    expect(calls).toBe(0);
    store.update((s) => ({ count: s.count + 1 }));
    expect(calls).toBe(1);
    expect(store.getSnapshot()).toEqual({ count: 2 });
    expect(first).toEqual({ count: 1 });
  });
});
