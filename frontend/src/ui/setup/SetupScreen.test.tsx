import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from '../../services/logger';
import { fakeCommands, type RecordedCall } from '../../services/testing/fakeCommands';
import { deferred, renderAt } from '../testing';
import { SetupScreen } from './SetupScreen';

function healthAnswer(body: unknown, ok = true) {
  return vi.fn(async () => ({ ok, status: ok ? 200 : 503, json: async () => body }));
}

function openForm() {
  renderAt('/setup');
  fireEvent.click(screen.getByRole('button', { name: 'Enter' }));
}

function fill(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

const createButton = () => screen.getByRole('button', { name: /Create Identity|Deriving identity/ });

describe('set-up screen', () => {
  let calls: RecordedCall[];
  beforeEach(() => {
    resetLogThreshold();
    vi.stubGlobal('fetch', healthAnswer({ nodes: 3, peers: 1 }));
    calls = fakeCommands({ setup_identity: () => null });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('shows the landing view first, and asks the default server health once when the screen opens', async () => {
    renderAt('/setup');
    expect(screen.getByText('Peer to peer comms system')).toBeTruthy();
    expect(screen.getByText('Direct peer-to-peer — no servers store your data')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Enter' }));
    expect(await screen.findByText('3 nodes, 1 peer online')).toBeTruthy();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:9090/health');
  });

  it('asks the network size through the health check it is given and makes no request itself', async () => {
    const checkHealth = vi.fn(async () => ({ nodes: 2, peers: 5 }));
    render(
      <MemoryRouter>
        <SetupScreen checkHealth={checkHealth} serverUrl="ws://198.51.100.7:9090" />
      </MemoryRouter>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Enter' }));
    expect(await screen.findByText('2 nodes, 5 peers online')).toBeTruthy();
    expect(checkHealth).toHaveBeenCalledExactlyOnceWith('ws://198.51.100.7:9090');
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    [{ nodes: 1, peers: 2 }, '1 node, 2 peers online'],
    [{}, '1 node, 0 peers online'],
    [{ nodes: 0, peers: 0 }, '0 nodes, 0 peers online'],
  ])('health %j reads "%s"', async (body, text) => {
    vi.stubGlobal('fetch', healthAnswer(body));
    openForm();
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it.each([
    ['a refused request', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')))],
    ['an error status', healthAnswer({}, false)],
  ])('shows offline after %s, logs it, and does not block set-up', async (_label, fetchMock) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.stubGlobal('fetch', fetchMock);
    openForm();
    expect(screen.getByText('connecting...')).toBeTruthy();
    expect(await screen.findByText('offline')).toBeTruthy();
    expect(warn.mock.calls[0]?.slice(0, 2)).toEqual(['[discovery]', 'Health check failed']);
    fill('Username', 'alice');
    fill('Password (min 8 characters)', 'password1');
    fill('Confirm password', 'password1');
    expect(createButton()).toHaveProperty('disabled', false);
  });

  it('puts the focus in the username field when the form opens', () => {
    renderAt('/setup');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Enter' }));
    fireEvent.click(screen.getByRole('button', { name: 'Enter' }));
    expect(document.activeElement).toBe(screen.getByLabelText('Username'));
  });

  it.each([
    ['password1', '', ''],
    ['password1', 'pass', ''],
    ['password1', 'password1', ''],
    ['password1', 'passx', 'Passwords do not match'],
    ['password1', 'password2', 'Passwords do not match'],
    ['password1', 'password12', 'Passwords do not match'],
    ['', 'x', 'Passwords do not match'],
  ])('password %j, confirmation %j: the confirmation hint reads %j', (password, confirm, hint) => {
    openForm();
    fill('Password (min 8 characters)', password);
    fill('Confirm password', confirm);
    expect(screen.getByTestId('confirm-hint').textContent).toBe(hint);
    expect(screen.getByLabelText('Confirm password').getAttribute('aria-invalid')).toBe(String(hint !== ''));
  });

  it('keeps both hint lines in place while they are empty, so the fields below never move', () => {
    openForm();
    const form = screen.getByLabelText('Username').closest('form')!;
    const layout = () => [...form.children].map((el) => el.getAttribute('id') ?? el.tagName);
    const empty = layout();
    fill('Password (min 8 characters)', 'abc');
    fill('Confirm password', 'abd');
    expect(screen.getByTestId('password-hint').textContent).toBe('Password must be at least 8 characters (5 more needed)');
    expect(layout()).toEqual(empty);
    expect(empty).toEqual(['LABEL', 'LABEL', 'password-hint', 'LABEL', 'confirm-hint', 'BUTTON']);
  });

  it('with a 7-character password keeps "Create Identity" disabled and says 1 more is needed', () => {
    openForm();
    fill('Username', 'alice');
    fill('Password (min 8 characters)', 'passwor');
    fill('Confirm password', 'passwor');
    expect(screen.getByText('Password must be at least 8 characters (1 more needed)')).toBeTruthy();
    expect(createButton()).toHaveProperty('disabled', true);
    fill('Password (min 8 characters)', 'p');
    expect(screen.getByText('Password must be at least 8 characters (7 more needed)')).toBeTruthy();
  });

  it.each([
    ['   ', 'password1', 'password1', true],
    ['alice', 'password1', 'password2', true],
    ['alice', 'password1', 'password1', false],
    ['alice', '', '', true],
  ])('user %j, password %j, confirmation %j: button disabled %s', (user, password, confirm, disabled) => {
    openForm();
    fill('Username', user);
    fill('Password (min 8 characters)', password);
    fill('Confirm password', confirm);
    expect(createButton()).toHaveProperty('disabled', disabled);
  });

  it.each([
    ['  ', 'short', 'x', 'Username cannot be empty'],
    ['a'.repeat(51), 'short', 'x', 'Username must be 50 characters or fewer'],
    ['alice', 'short', 'x', 'Password must be at least 8 characters'],
    ['alice', 'password1', 'password2', 'Passwords do not match'],
  ])('submitting user %j shows the first failure: %s', (user, password, confirm, message) => {
    openForm();
    // The field stops typing at 50 characters; a longer value can still be pasted programmatically.
    fill('Username', user);
    fill('Password (min 8 characters)', password);
    fill('Confirm password', confirm);
    fireEvent.submit(createButton().closest('form')!);
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(calls).toEqual([]);
  });

  it('creates the identity with the trimmed name as user and display name, then goes to the main route', async () => {
    const pending = deferred<null>();
    calls = fakeCommands({
      setup_identity: () => pending.promise,
      has_identity: () => true,
      needs_migration: () => false,
      is_unlocked: () => false,
      has_stored_username: () => true,
    });
    openForm();
    fill('Username', '  alice  ');
    fill('Password (min 8 characters)', 'correct horse');
    fill('Confirm password', 'correct horse');
    fireEvent.click(createButton());
    expect(await screen.findByText('Deriving identity...')).toBeTruthy();
    expect(calls[0]).toEqual({
      name: 'setup_identity',
      args: { username: 'alice', password: 'correct horse', displayName: 'alice' },
    });
    pending.resolve(null);
    // The main route asks again and, here, finds the identity locked.
    expect(await screen.findByText('Enter your password to unlock your identity.')).toBeTruthy();
  });

  it('shows the command error as plain text', async () => {
    fakeCommands({
      setup_identity: () => {
        throw '<img src=x onerror=alert(1)> write failed: Permission denied (os error 13)';
      },
    });
    openForm();
    fill('Username', 'alice');
    fill('Password (min 8 characters)', 'password1');
    fill('Confirm password', 'password1');
    fireEvent.click(createButton());
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('<img src=x onerror=alert(1)> write failed: Permission denied (os error 13)');
    expect(alert.querySelector('img')).toBeNull();
    expect(createButton().textContent).toBe('Create Identity');
  });
});
