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
    localStorage.clear();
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
    [true, 'Password'],
    [false, 'Username'],
  ])('with a stored username %s puts the focus in the %s field', async (stored, label) => {
    commands(stored);
    renderAt('/unlock');
    const field = await screen.findByLabelText(label);
    expect(document.activeElement).toBe(field);
  });

  it.each([
    [true, 'Wrong password'],
    [false, 'Wrong username or password'],
  ])('after "%s" the focus is back in the password field, its text selected', async (stored, message) => {
    const refused = deferred<never>();
    commands(stored, { unlock_identity: () => refused.promise });
    renderAt('/unlock');
    const field = (await screen.findByLabelText('Password')) as HTMLInputElement;
    if (!stored) fill('Username', 'alice');
    fill('Password', 'nope');
    fireEvent.submit(field.closest('form')!);
    // Disabled while it waits, so the focus leaves the field.
    await screen.findByText('Unlocking...');
    expect(field.disabled).toBe(true);
    (document.activeElement as HTMLElement | null)?.blur();
    refused.reject('Wrong password');
    expect((await screen.findByRole('alert')).textContent).toBe(stored ? 'Wrong password' : message);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 4]);
  });

  it.each([
    [JSON.stringify({ name: 'alice', shortId: 'a1b2c3' }), 'alice · a1b2c3'],
    [JSON.stringify({ name: null, shortId: 'a1b2c3' }), 'a1b2c3'],
    [JSON.stringify({ name: '<b>x</b>', shortId: 'a1b2c3' }), '<b>x</b> · a1b2c3'],
    [JSON.stringify({ name: 'alice', shortId: 'not hex' }), null],
    [JSON.stringify({ name: 'a'.repeat(51), shortId: 'a1b2c3' }), null],
    [JSON.stringify({ name: 7, shortId: 'a1b2c3' }), null],
    ['{broken', null],
    [null, null],
  ])('stored identity %s is named as %j', async (stored, shown) => {
    if (stored !== null) localStorage.setItem('quorvane:last-identity', stored);
    commands(true);
    renderAt('/unlock');
    await screen.findByText(PASSWORD_TEXT);
    const line = screen.queryByTestId('unlock-identity');
    expect(line?.textContent ?? null).toBe(shown);
    expect(line?.querySelector('b') ?? null).toBeNull();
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
