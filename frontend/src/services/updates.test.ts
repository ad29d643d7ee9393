import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLogThreshold } from './logger';
import type { QuorvaneShell, ShellUpdate } from './shell';
import {
  UPDATE_CHECK_INTERVAL_MS,
  checkForUpdate,
  createManualUpdateCheck,
  dismissUpdate,
  getUpdateState,
  installPendingUpdate,
  resetUpdatesForTests,
  startUpdateChecks,
  stopUpdateChecks,
  subscribeToUpdates,
  updateBannerVisible,
  type ManualUpdateState,
} from './updates';

function fakeShell(offers: Array<ShellUpdate | null | Error>) {
  const shell = {
    checkUpdate: vi.fn(async () => {
      const next = offers.length > 1 ? offers.shift()! : offers[0]!;
      if (next instanceof Error) throw next;
      return next;
    }),
    downloadAndInstall: vi.fn(async () => {}),
    restart: vi.fn(),
  } satisfies QuorvaneShell;
  window.__quorvaneShell = shell;
  return shell;
}

describe('background update check', () => {
  beforeEach(() => {
    resetUpdatesForTests();
    resetLogThreshold();
    vi.useFakeTimers();
  });
  afterEach(() => {
    stopUpdateChecks();
    delete window.__quorvaneShell;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('checks at once and then every five minutes, and starting twice adds no timer', async () => {
    const shell = fakeShell([null]);
    startUpdateChecks();
    startUpdateChecks();
    expect(shell.checkUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(shell.checkUpdate).toHaveBeenCalledTimes(2);
    stopUpdateChecks();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS * 2);
    expect(shell.checkUpdate).toHaveBeenCalledTimes(2);
  });

  it('keeps a dismissed version hidden, but a newer version brings the banner back', async () => {
    const info = vi.spyOn(console, 'log').mockImplementation(() => {});
    fakeShell([{ version: '0.5.0' }, { version: '0.5.0' }, { version: '0.6.0' }]);
    const onChange = vi.fn();
    subscribeToUpdates(onChange);

    await checkForUpdate();
    expect(getUpdateState()).toEqual({ version: '0.5.0', dismissed: false, installing: false });
    expect(updateBannerVisible(getUpdateState())).toBe(true);
    expect(info).toHaveBeenCalledWith('[app]', 'update available:', '0.5.0');

    dismissUpdate();
    await checkForUpdate();
    expect(updateBannerVisible(getUpdateState())).toBe(false);

    await checkForUpdate();
    expect(getUpdateState()).toMatchObject({ version: '0.6.0', dismissed: false });
    expect(onChange).toHaveBeenCalledTimes(4);
  });

  it('installs the pending update and restarts', async () => {
    const shell = fakeShell([{ version: '0.5.0' }]);
    await checkForUpdate();
    const seen: boolean[] = [];
    subscribeToUpdates(() => seen.push(getUpdateState().installing));
    await installPendingUpdate();
    expect(seen[0]).toBe(true);
    expect(shell.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(shell.restart).toHaveBeenCalledTimes(1);
  });

  it('logs a failed install, clears installing and does not restart', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = fakeShell([{ version: '0.5.0' }]);
    shell.downloadAndInstall.mockRejectedValue(new Error('signature verification failed'));
    await checkForUpdate();
    await installPendingUpdate();
    expect(getUpdateState().installing).toBe(false);
    expect(shell.restart).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith('[app]', 'update install failed:', 'signature verification failed');
  });

  it('logs a failed check and, outside the shell, reports the updater unavailable', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fakeShell([new Error('network down')]);
    await checkForUpdate();
    delete window.__quorvaneShell;
    await checkForUpdate();
    expect(warn.mock.calls.map((c): unknown[] => c.slice(0, 2))).toEqual([
      ['[app]', 'update check failed'],
      ['[app]', 'update check failed'],
    ]);
    expect(String(warn.mock.calls[1]![2])).toMatch(/unavailable/);
    expect(getUpdateState().version).toBeNull();
  });
});

describe('manual update check', () => {
  afterEach(() => {
    delete window.__quorvaneShell;
  });

  function machine() {
    const steps: ManualUpdateState[] = [];
    return { check: createManualUpdateCheck((s) => steps.push(s)), steps };
  }

  it.each([
    ['up to date', [null], [{ step: 'checking' }, { step: 'up-to-date' }]],
    ['update available', [{ version: '0.5.0' }], [{ step: 'checking' }, { step: 'available', version: '0.5.0' }]],
    ['failure', [new Error('manifest unreachable')], [{ step: 'checking' }, { step: 'error', message: 'manifest unreachable' }]],
  ] as const)('%s', async (_label, offers, expected) => {
    fakeShell([...offers]);
    const { check, steps } = machine();
    await check.check();
    expect(steps).toEqual(expected);
  });

  it('download and install checks again and restarts; finding nothing leaves it downloading', async () => {
    const shell = fakeShell([{ version: '0.5.0' }, { version: '0.5.0' }, null]);
    const { check } = machine();
    await check.check();
    await check.downloadAndInstall();
    expect(shell.checkUpdate).toHaveBeenCalledTimes(2);
    expect(shell.restart).toHaveBeenCalledTimes(1);

    await check.downloadAndInstall();
    expect(check.state).toEqual({ step: 'downloading' });
    expect(shell.downloadAndInstall).toHaveBeenCalledTimes(1);
  });

  it('a failed download shows the error, and retry checks again', async () => {
    const shell = fakeShell([{ version: '0.5.0' }]);
    shell.downloadAndInstall.mockRejectedValueOnce(new Error('bad signature'));
    const { check } = machine();
    await check.downloadAndInstall();
    expect(check.state).toEqual({ step: 'error', message: 'bad signature' });
    await check.check();
    expect(check.state).toEqual({ step: 'available', version: '0.5.0' });
  });
});
