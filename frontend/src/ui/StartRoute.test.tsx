import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../services/logger';
import { fakeCommands } from '../services/testing/fakeCommands';
import { FakeSocket } from '../net/testing/fakes';
import { AppRoutes } from './App';
import { deferred, renderAt } from './testing';

const identity = { public_key: 'ef'.repeat(32), fingerprint: 'efefef', display_name: '<b>alice</b>' };

describe('start-up routing', () => {
  beforeEach(() => {
    resetLogThreshold();
    vi.stubGlobal('Audio', undefined);
    // The main screen starts a discovery connection; keep it off the network.
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.stubGlobal('fetch', vi.fn(async () => ({ ok: true, json: async () => ({ nodes: 1, peers: 0 }) })));
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    [{ has_identity: false }, 'Peer to peer comms system'],
    [{ has_identity: true, needs_migration: true, has_stored_username: false }, 'Set a password to encrypt your identity key.'],
    [{ has_identity: true, needs_migration: false, is_unlocked: false, has_stored_username: true }, 'Enter your password to unlock your identity.'],
  ])('answers %j show "%s"', async (answers, text) => {
    fakeCommands(Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, () => v])));
    renderAt('/');
    expect(await screen.findByText(text, { exact: false })).toBeTruthy();
  });

  it('shows nothing while asking, then the unlocked identity as text', async () => {
    const unlocked = deferred<boolean>();
    fakeCommands({
      has_identity: () => true,
      needs_migration: () => false,
      is_unlocked: () => unlocked.promise,
      get_identity_info: () => identity,
    });
    const { container } = renderAt('/');
    expect(container.textContent).toBe('');
    unlocked.resolve(true);
    expect(await screen.findByText(identity.public_key)).toBeTruthy();
    expect(screen.getAllByText('<b>alice</b>').length).toBeGreaterThan(0);
    expect(container.querySelector('b')).toBeNull();
  });

  it('shows a failed question with a retry that asks again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    fakeCommands({
      has_identity: () => {
        if (fail) throw 'command has_identity failed: connection to the bridge closed';
        return false;
      },
    });
    renderAt('/');
    expect((await screen.findByRole('alert')).textContent).toContain('connection to the bridge closed');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Peer to peer comms system')).toBeTruthy();
  });

  it('starts one session (one identity read, one discovery socket) under development double effects', async () => {
    FakeSocket.reset();
    const calls = fakeCommands({
      has_identity: () => true,
      needs_migration: () => false,
      is_unlocked: () => true,
      get_identity_info: () => identity,
    });
    render(
      <StrictMode>
        <MemoryRouter initialEntries={['/']}>
          <AppRoutes />
        </MemoryRouter>
      </StrictMode>,
    );
    expect(await screen.findByText(identity.public_key)).toBeTruthy();
    await waitFor(() => expect(FakeSocket.instances).toHaveLength(1));
    expect(calls.filter((c) => c.name === 'get_identity_info')).toHaveLength(1);
    expect(FakeSocket.last().closeCalled).toBe(false);
    cleanup();
    await waitFor(() => expect(FakeSocket.last().closeCalled).toBe(true));
  });

  it('sends unknown paths to the main route', async () => {
    fakeCommands({ has_identity: () => false });
    renderAt('/no/such/screen');
    expect(await screen.findByText('Peer to peer comms system')).toBeTruthy();
  });
});
