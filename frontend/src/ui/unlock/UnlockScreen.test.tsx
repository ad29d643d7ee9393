import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../../services/logger';
import { fakeCommands, type FakeHandler, type RecordedCall } from '../../services/testing/fakeCommands';
import { deferred, renderAt } from '../testing';

const MIGRATION_TEXT =
  "Set a password to encrypt your identity key. You'll need this password each time you launch.";
const USERNAME_TEXT = 'Enter your username and password. Same credentials on any device = same identity.';
const PASSWORD_TEXT = 'Enter your password to unlock your identity.';

function commands(storedUsername: boolean, extra: Record<string, FakeHandler> = {}) {
  return fakeCommands({ has_stored_username: () => storedUsername, ...extra });
}

function fill(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

const wrong = () => {
  throw 'Wrong password';
};

describe('unlock screen', () => {
  let errorLog: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    resetLogThreshold();
    errorLog = vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it.each([
    ['/unlock', true, PASSWORD_TEXT, 'Unlock', false],
    ['/unlock', false, USERNAME_TEXT, 'Unlock', true],
    ['/unlock?mode=migrate', false, MIGRATION_TEXT, 'Encrypt & Unlock', true],
    ['/unlock?mode=migrate', true, MIGRATION_TEXT, 'Encrypt & Unlock', false],
  ])('%s with stored username %s reads "%s", button "%s", asks the username: %s', async (path, stored, text, button, asksName) => {
    commands(stored);
    renderAt(path);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByRole('button', { name: button })).toBeTruthy();
    expect(screen.queryByLabelText('Username') !== null).toBe(asksName);
  });

  it.each([
    [false, '  ', 'secret', 'Username cannot be empty'],
    [false, 'alice', '', 'Password cannot be empty'],
    [true, '', '', 'Password cannot be empty'],
  ])('stored username %s, user %j, password %j: "%s" and no command', async (stored, user, password, message) => {
    const calls = commands(stored);
    renderAt('/unlock');
    await screen.findByRole('button', { name: 'Unlock' });
    if (!stored) fill('Username', user);
    fill('Password', password);
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(calls.map((c) => c.name)).toEqual(['has_stored_username']);
  });

  it.each([
    ['Wrong password'],
    ['failed to read verifier: No such file or directory (os error 2)'],
    ['poisoned lock: another task failed inside'],
  ])('shows "Wrong password" whatever the command reported (%s) and logs it', async (nativeError) => {
    commands(true, {
      unlock_identity: () => {
        throw nativeError;
      },
    });
    renderAt('/unlock');
    await screen.findByLabelText('Password');
    fill('Password', 'nope');
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Wrong password');
    expect(errorLog).toHaveBeenCalledWith('[app]', 'unlock failed', nativeError);
  });

  it('says "Wrong username or password" when the username was asked', async () => {
    commands(false, { unlock_identity: wrong });
    renderAt('/unlock');
    await screen.findByLabelText('Password');
    fill('Username', 'alice');
    fill('Password', 'nope');
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Wrong username or password');
  });

  it.each([
    ['/unlock', true, 'unlock_identity', 'Unlocking...', { password: 'pw', username: null }],
    ['/unlock', false, 'unlock_identity', 'Unlocking...', { password: 'pw', username: 'alice' }],
    ['/unlock?mode=migrate', false, 'migrate_identity', 'Encrypting...', { password: 'pw', username: 'alice' }],
    ['/unlock?mode=migrate', true, 'migrate_identity', 'Encrypting...', { password: 'pw', username: null }],
  ])('%s (stored username %s) calls %s, shows "%s", then reaches the main route', async (path, stored, command, waiting, args) => {
    const pending = deferred<null>();
    const identity = { public_key: 'cd'.repeat(32), fingerprint: 'cdcdcd', display_name: 'alice' };
    const calls: RecordedCall[] = commands(stored, {
      [command]: () => pending.promise,
      has_identity: () => true,
      needs_migration: () => false,
      is_unlocked: () => true,
      get_identity_info: () => identity,
    });
    vi.stubGlobal('Audio', undefined);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    renderAt(path);
    const passwordField = await screen.findByLabelText('Password');
    if (!stored) fill('Username', '  alice ');
    fill('Password', 'pw');
    fireEvent.submit(passwordField.closest('form')!);
    expect(await screen.findByText(waiting)).toBeTruthy();
    expect(calls.find((c) => c.name === command)?.args).toEqual(args);
    pending.resolve(null);
    expect(await screen.findByText(identity.public_key)).toBeTruthy();
    vi.unstubAllGlobals();
  });
});
