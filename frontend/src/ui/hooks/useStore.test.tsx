import { act, cleanup, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { createSnapshotStore, type ReadableStore } from '../../services/eventStore';
import { shallowEqual, useStore, type Equality } from './useStore';

interface State {
  title: string;
  unread: number;
  peers: readonly string[];
}

const initial: State = { title: 'general', unread: 0, peers: ['a'] };

/** Renders one component reading a slice; `draws` lists the values it drew, one per render. */
function watch<T>(store: ReadableStore<State>, selector: (s: State) => T, isEqual?: Equality<T>) {
  const draws: T[] = [];
  function Slice() {
    const value = useStore(store, selector, isEqual);
    draws.push(value);
    return <span>{JSON.stringify(value)}</span>;
  }
  const view = render(<Slice />);
  return { draws, view };
}

describe('useStore', () => {
  afterEach(cleanup);

  it('redraws for a change of its slice and not for a change elsewhere in the store', () => {
    const store = createSnapshotStore(initial);
    const { draws, view } = watch(store, (s) => s.title);
    act(() => store.update((s) => ({ ...s, unread: s.unread + 1 })));
    act(() => store.update((s) => ({ ...s, peers: [...s.peers, 'b'] })));
    expect(draws).toEqual(['general']);
    act(() => store.update((s) => ({ ...s, title: 'random' })));
    expect(draws).toEqual(['general', 'random']);
    expect(view.container.textContent).toBe('"random"');
  });

  it('keeps a derived slice that is equal by the given equality, and redraws when it differs', () => {
    const store = createSnapshotStore(initial);
    // A new object on every call: identity alone would redraw for every store change.
    const { draws } = watch(store, (s) => ({ count: s.peers.length }), shallowEqual);
    act(() => store.update((s) => ({ ...s, unread: 5 })));
    act(() => store.update((s) => ({ ...s, peers: ['z'] })));
    expect(draws).toEqual([{ count: 1 }]);
    act(() => store.update((s) => ({ ...s, peers: ['z', 'y'] })));
    expect(draws).toEqual([{ count: 1 }, { count: 2 }]);
  });

  it('reads the new store when the component is given another one', () => {
    const first = createSnapshotStore(initial);
    const second = createSnapshotStore({ ...initial, title: 'other' });
    function Slice({ store }: { store: ReadableStore<State> }) {
      return <span>{useStore(store, (s) => s.title)}</span>;
    }
    const view = render(
      <StrictMode>
        <Slice store={first} />
      </StrictMode>,
    );
    view.rerender(
      <StrictMode>
        <Slice store={second} />
      </StrictMode>,
    );
    expect(view.container.textContent).toBe('other');
    act(() => first.set({ ...initial, title: 'stale' }));
    expect(view.container.textContent).toBe('other');
    act(() => second.set({ ...initial, title: 'fresh' }));
    expect(view.container.textContent).toBe('fresh');
  });
});

describe('shallowEqual', () => {
  it.each([
    [{ a: 1, b: 'x' }, { a: 1, b: 'x' }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: [1] }, { a: [1] }, false],
    [[1, 2], [1, 2], true],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [null, {}, false],
    [Number.NaN, Number.NaN, true],
  ])('%j and %j: %s', (a, b, expected) => {
    expect(shallowEqual<unknown>(a, b)).toBe(expected);
  });
});
