import { act, cleanup, render, screen } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MainSession } from './composeSession';
import { SessionHolder } from './sessionHolder';
import { SessionProvider, useMainSession } from './SessionProvider';

function fakeSession(id: number) {
  return { id, end: vi.fn() } as unknown as MainSession & { id: number; end: ReturnType<typeof vi.fn> };
}

function startCounter() {
  const started: Array<ReturnType<typeof fakeSession>> = [];
  const start = vi.fn(() => {
    const session = fakeSession(started.length + 1);
    started.push(session);
    return session;
  });
  return { start, started };
}

function ShowsSession({ label }: { label: string }) {
  const session = useMainSession() as (MainSession & { id: number }) | null;
  return <p>{`${label}: ${session ? session.id : 'none'}`}</p>;
}

/** Flushes the microtask on which a released session ends. */
const settle = () => act(async () => {});

describe('session provider', () => {
  afterEach(cleanup);

  it('starts the session once under development double effects and ends it at the real unmount', async () => {
    const { start, started } = startCounter();
    const view = render(
      <StrictMode>
        <SessionProvider start={start}>
          <ShowsSession label="main" />
        </SessionProvider>
      </StrictMode>,
    );
    await settle();
    expect(start).toHaveBeenCalledTimes(1);
    expect(started[0]!.end).not.toHaveBeenCalled();
    expect(screen.getByText('main: 1')).toBeTruthy();

    view.unmount();
    await settle();
    expect(started[0]!.end).toHaveBeenCalledTimes(1);
    expect(start).toHaveBeenCalledTimes(1);
  });

  it('keeps one session while the screen that holds it is replaced by another, and starts anew after none held it', async () => {
    const { start, started } = startCounter();
    let show: (screen: 'main' | 'settings' | 'none') => void = () => {};
    function Screens() {
      const [current, setCurrent] = useState<'main' | 'settings' | 'none'>('main');
      // eslint-disable-next-line react-hooks/globals -- the test drives the screen switch from outside
      show = setCurrent;
      if (current === 'none') return <p>signed out</p>;
      return <ShowsSession key={current} label={current} />;
    }
    render(
      <StrictMode>
        <SessionProvider start={start}>
          <Screens />
        </SessionProvider>
      </StrictMode>,
    );
    await settle();
    act(() => show('settings'));
    await settle();
    expect(screen.getByText('settings: 1')).toBeTruthy();
    expect(started[0]!.end).not.toHaveBeenCalled();

    act(() => show('none'));
    await settle();
    expect(started[0]!.end).toHaveBeenCalledTimes(1);

    act(() => show('main'));
    await settle();
    expect(start).toHaveBeenCalledTimes(2);
    expect(screen.getByText('main: 2')).toBeTruthy();
  });

  it('refuses to be used outside a provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<ShowsSession label="x" />)).toThrow('useMainSession is used outside a SessionProvider');
    vi.restoreAllMocks();
  });
});

describe('session holder', () => {
  it('queues its end with the platform’s own receiver, as browsers require', async () => {
    // A browser's queueMicrotask refuses any other receiver ("Illegal invocation"); Node's does not.
    const platform = globalThis.queueMicrotask;
    vi.stubGlobal('queueMicrotask', function (this: unknown, task: () => void) {
      if (this !== undefined && this !== globalThis) throw new TypeError('Illegal invocation');
      platform(task);
    });
    try {
      const { start, started } = startCounter();
      const holder = new SessionHolder(start);
      holder.acquire();
      holder.release();
      await Promise.resolve();
      expect(started[0]!.end).toHaveBeenCalledTimes(1);
      expect(holder.getSnapshot()).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('ignores a release without an acquire instead of ending a session another screen holds', () => {
    const tasks: Array<() => void> = [];
    const { start, started } = startCounter();
    const holder = new SessionHolder(start, (task) => tasks.push(task));
    holder.release();
    holder.acquire();
    holder.release();
    holder.release();
    holder.acquire();
    tasks.forEach((task) => task());
    expect(started[0]!.end).not.toHaveBeenCalled();
    expect(holder.getSnapshot()).toBe(started[0]);
  });
});
