import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../services/logger';
import { fakeCommands } from '../services/testing/fakeCommands';
import { FakeSocket, MemoryStorage } from '../net/testing/fakes';
import { ClientSession } from './clientSession';
import { runStartGate, startMainSession } from './startGate';

describe('start gate', () => {
  it.each([
    [{ has_identity: false }, { route: 'setup' }, ['has_identity']],
    [{ has_identity: true, needs_migration: true }, { route: 'unlock', migration: true }, ['has_identity', 'needs_migration']],
    [
      { has_identity: true, needs_migration: false, is_unlocked: false },
      { route: 'unlock', migration: false },
      ['has_identity', 'needs_migration', 'is_unlocked'],
    ],
    [
      { has_identity: true, needs_migration: false, is_unlocked: true },
      { route: 'main' },
      ['has_identity', 'needs_migration', 'is_unlocked'],
    ],
  ])('answers %j lead to %j, asking only %j', async (answers, decision, asked) => {
    const calls = fakeCommands(
      Object.fromEntries(Object.entries(answers).map(([name, value]) => [name, () => value])),
    );
    await expect(runStartGate()).resolves.toEqual(decision);
    expect(calls.map((c) => c.name)).toEqual(asked);
  });

  it('passes a failing question on to the caller', async () => {
    fakeCommands({
      has_identity: () => {
        throw 'database lock failed: poisoned lock: another task failed inside';
      },
    });
    await expect(runStartGate()).rejects.toBe('database lock failed: poisoned lock: another task failed inside');
  });
});

describe('main session', () => {
  const identity = { public_key: 'ab'.repeat(32), fingerprint: 'ababab', display_name: 'alice' };
  beforeEach(() => {
    resetLogThreshold();
    vi.stubGlobal('Audio', undefined);
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    FakeSocket.reset();
  });

  // Sockets and storage are fakes: nothing here reaches a server.
  const start = () => {
    const session = new ClientSession({
      storage: new MemoryStorage(),
      locate: async () => null,
      discovery: { WebSocket: FakeSocket },
    });
    return { session, identity: startMainSession(session) };
  };

  it('reads the unlocked identity and connects to the discovery server with it', async () => {
    fakeCommands({ get_identity_info: () => identity });
    const started = start();
    await expect(started.identity).resolves.toEqual(identity);
    expect(started.session.state.identity).toEqual(identity);
    expect(FakeSocket.instances).toHaveLength(1);
    started.session.end();
  });

  it('gives no identity and opens no socket once the session ended before the answer came', async () => {
    fakeCommands({ get_identity_info: () => identity });
    const started = start();
    started.session.end();
    expect(started.session.ended).toBe(true);
    await expect(started.identity).resolves.toBeNull();
    expect(FakeSocket.instances).toHaveLength(0);
  });

  it('logs a failed read and gives no identity', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCommands({
      get_identity_info: () => {
        throw 'No identity loaded';
      },
    });
    await expect(start().identity).resolves.toBeNull();
    expect(FakeSocket.instances).toHaveLength(0);
    expect(error).toHaveBeenCalledWith('[app]', 'failed to load identity:', 'No identity loaded');
  });
});
