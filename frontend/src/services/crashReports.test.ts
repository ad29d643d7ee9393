import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clearCrashReports,
  crashReportStore,
  getCrashReports,
  installCrashCapture,
  loadCrashReports,
  osFromUserAgent,
  recordCrash,
  resetCrashReportsForTests,
  uninstallCrashCapture,
  type CrashReport,
} from './crashReports';
import { resetLogThreshold } from './logger';
import { fakeCommands, type RecordedCall } from './testing/fakeCommands';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function persisted(calls: RecordedCall[]): CrashReport[] {
  return calls.filter((c) => c.name === 'db_add_crash_report').map((c) => c.args.report as CrashReport);
}

function rejectionEvent(reason: unknown): Event {
  const event = new Event('unhandledrejection');
  Object.defineProperty(event, 'reason', { value: reason });
  return event;
}

describe('crash capture', () => {
  let calls: RecordedCall[];
  beforeEach(() => {
    resetLogThreshold();
    resetCrashReportsForTests();
    calls = fakeCommands({ db_add_crash_report: () => null });
    installCrashCapture();
  });
  afterEach(() => {
    uninstallCrashCapture();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it('turns a window error into one persisted report with the front end version', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(1_700_000_123_456));
    const error = new Error('render exploded');
    window.dispatchEvent(new ErrorEvent('error', { error, message: 'ignored' }));
    await flush();

    const [report] = persisted(calls);
    expect(persisted(calls)).toHaveLength(1);
    expect(report).toMatchObject({
      timestamp: 1_700_000_123,
      error: 'render exploded',
      stack: error.stack,
      appVersion: '0.4.5',
      source: 'window-error',
    });
    expect(report!.id).toMatch(/^crash-18bcfe74a40-[0-9a-z]{0,6}$/);
    expect(Object.keys(report!).sort()).toEqual(
      ['appVersion', 'error', 'id', 'os', 'source', 'stack', 'timestamp'],
    );
    expect(getCrashReports()[0]).toEqual(report);
  });

  it.each([
    ['no error object', { message: 'Script error.', filename: 'app.js', lineno: 3, colno: 9 }, 'Script error.', 'app.js:3:9'],
    ['nothing at all', { filename: 'a.js', lineno: 1, colno: 2 }, 'unknown error', 'a.js:1:2'],
    ['an error without a stack', { error: { message: 'plain' }, filename: 'b.js', lineno: 4, colno: 5 }, 'plain', 'b.js:4:5'],
  ])('window error with %s', async (_label, init, error, stack) => {
    window.dispatchEvent(new ErrorEvent('error', init as ErrorEventInit));
    await flush();
    expect(persisted(calls)[0]).toMatchObject({ error, stack, source: 'window-error' });
  });

  it.each([
    ['an error', new TypeError('bad'), 'bad', (s: string) => s.includes('TypeError')],
    ['a text', 'Wrong password', 'Wrong password', (s: string) => s === ''],
    ['nothing', undefined, 'unknown rejection', (s: string) => s === ''],
    ['a number', 42, '42', (s: string) => s === ''],
  ])('unhandled rejection with %s', async (_label, reason, error, stackOk) => {
    window.dispatchEvent(rejectionEvent(reason));
    await flush();
    const report = persisted(calls)[0]!;
    expect(report).toMatchObject({ error, source: 'unhandled-rejection' });
    expect(stackOk(report.stack)).toBe(true);
  });

  it('cuts message and stack to 4096 characters', async () => {
    recordCrash('m'.repeat(5000), 's'.repeat(4097), 'error-boundary');
    await flush();
    const report = persisted(calls)[0]!;
    expect(report.error).toHaveLength(4096);
    expect(report.stack).toHaveLength(4096);
  });

  it('lists newest first, notifies the store, and logs a failed write on db', async () => {
    const errorSpy = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCommands({
      db_add_crash_report: () => {
        throw 'insert crash report failed: disk I/O error';
      },
    });
    const versionBefore = crashReportStore.getVersion();
    recordCrash('first', '', 'window-error');
    recordCrash('second', '', 'window-error');
    await flush();
    expect(getCrashReports().map((r) => r.error)).toEqual(['second', 'first']);
    expect(crashReportStore.getVersion()).toBe(versionBefore + 2);
    expect(errorSpy).toHaveBeenCalledWith(
      '[db]',
      'failed to persist crash report:',
      'insert crash report failed: disk I/O error',
    );
  });

  it('loads from and clears through the native commands', async () => {
    const stored = [{ id: 'crash-1', timestamp: 1, error: 'e', stack: '', appVersion: '0.4.4', os: 'macos', source: 'native' }];
    const commandCalls = fakeCommands({ db_get_crash_reports: () => stored, db_clear_crash_reports: () => null });
    recordCrash('local', '', 'window-error');
    await loadCrashReports();
    expect(getCrashReports()).toEqual(stored);
    const cleared = clearCrashReports();
    expect(getCrashReports()).toEqual([]); // emptied before the command answers
    await cleared;
    expect(commandCalls.map((c) => c.name)).toContain('db_clear_crash_reports');
  });
});

describe('operating system from the user agent', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/130', 'linux'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', 'ios'],
    ['Mozilla/5.0 (Android 14)', 'android'],
    // First match wins: iOS agents mention "Mac OS X", Android agents "Linux".
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'macos'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'linux'],
    ['curl/8.0', 'unknown'],
  ])('%s → %s', (agent, os) => {
    expect(osFromUserAgent(agent)).toBe(os);
  });
});
