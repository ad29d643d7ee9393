import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../services/logger';
import { fakeCommands } from '../services/testing/fakeCommands';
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
  });

  it('reads the unlocked identity', async () => {
    fakeCommands({ get_identity_info: () => identity });
    await expect(startMainSession().identity).resolves.toEqual(identity);
  });

  it('gives no identity once the session ended before the answer came', async () => {
    fakeCommands({ get_identity_info: () => identity });
    const session = startMainSession();
    session.end();
    expect(session.ended).toBe(true);
    await expect(session.identity).resolves.toBeNull();
  });

  it('logs a failed read and gives no identity', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCommands({
      get_identity_info: () => {
        throw 'No identity loaded';
      },
    });
    await expect(startMainSession().identity).resolves.toBeNull();
    expect(error).toHaveBeenCalledWith('[app]', 'failed to load identity:', 'No identity loaded');
  });
});
