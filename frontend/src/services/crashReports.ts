import { errorText, invoke } from './commands';
import { createEventStore } from './eventStore';
import { log } from './logger';
import { APP_VERSION } from './version';

/** The record `db_add_crash_report` takes and `db_get_crash_reports` returns. */
export interface CrashReport {
  id: string;
  timestamp: number;
  error: string;
  stack: string;
  appVersion: string;
  os: string;
  source: string;
}

export type CrashSource = 'window-error' | 'unhandled-rejection' | 'error-boundary';

const MAX_FIELD_LENGTH = 4096;

let reports: CrashReport[] = [];

/** Screens re-read `getCrashReports()` when this store's version moves. */
export const crashReportStore = createEventStore();

export function getCrashReports(): readonly CrashReport[] {
  return reports;
}

/** First match wins, in this order. */
const OS_MARKERS: ReadonlyArray<[string[], string]> = [
  [['Win'], 'windows'],
  [['Mac'], 'macos'],
  [['Linux'], 'linux'],
  [['iPhone', 'iPad'], 'ios'],
  [['Android'], 'android'],
];

export function osFromUserAgent(userAgent: string): string {
  for (const [markers, os] of OS_MARKERS) {
    if (markers.some((marker) => userAgent.includes(marker))) return os;
  }
  return 'unknown';
}

function crashId(nowMs: number): string {
  const random = Math.random().toString(36).slice(2, 8);
  return `crash-${nowMs.toString(16)}-${random}`;
}

export function buildCrashReport(message: string, stack: string, source: CrashSource): CrashReport {
  const nowMs = Date.now();
  return {
    id: crashId(nowMs),
    timestamp: Math.floor(nowMs / 1000),
    error: message.slice(0, MAX_FIELD_LENGTH),
    stack: stack.slice(0, MAX_FIELD_LENGTH),
    appVersion: APP_VERSION,
    os: osFromUserAgent(navigator.userAgent),
    source,
  };
}

/** Records whether or not reporting is switched on: the flag only governs sending, which never happens. */
export function recordCrash(message: string, stack: string, source: CrashSource): CrashReport {
  const report = buildCrashReport(message, stack, source);
  reports = [report, ...reports];
  crashReportStore.notify();
  invoke('db_add_crash_report', { report }).catch((reason) => {
    log.db.error('failed to persist crash report:', errorText(reason));
  });
  return report;
}

function onWindowError(event: ErrorEvent): void {
  const error = event.error as { message?: unknown; stack?: unknown } | null | undefined;
  const message =
    (typeof error?.message === 'string' && error.message) || event.message || 'unknown error';
  const stack =
    (typeof error?.stack === 'string' && error.stack) ||
    `${event.filename}:${event.lineno}:${event.colno}`;
  recordCrash(message, stack, 'window-error');
}

function onUnhandledRejection(event: PromiseRejectionEvent): void {
  const reason: unknown = event.reason;
  if (reason instanceof Error) {
    recordCrash(reason.message, reason.stack ?? '', 'unhandled-rejection');
  } else {
    // eslint-disable-next-line @typescript-eslint/no-base-to-string -- any other value is recorded in its plain text form, "[object Object]" included
    recordCrash(reason == null ? 'unknown rejection' : String(reason), '', 'unhandled-rejection');
  }
}

let captureInstalled = false;

/** Installed once at page load, before any identity exists. */
export function installCrashCapture(): void {
  if (captureInstalled) return;
  captureInstalled = true;
  window.addEventListener('error', onWindowError);
  window.addEventListener('unhandledrejection', onUnhandledRejection);
}

export function uninstallCrashCapture(): void {
  window.removeEventListener('error', onWindowError);
  window.removeEventListener('unhandledrejection', onUnhandledRejection);
  captureInstalled = false;
}

export async function loadCrashReports(): Promise<readonly CrashReport[]> {
  try {
    reports = await invoke('db_get_crash_reports');
    crashReportStore.notify();
  } catch (reason) {
    log.db.error('failed to load crash reports:', errorText(reason));
  }
  return reports;
}

export async function clearCrashReports(): Promise<void> {
  reports = [];
  crashReportStore.notify();
  try {
    await invoke('db_clear_crash_reports');
  } catch (reason) {
    log.db.error('failed to clear crash reports:', errorText(reason));
  }
}

/** The "Send anonymous crash reports" flag: stored and shown only, nothing is ever sent. */
export async function getCrashReportingEnabled(): Promise<boolean> {
  try {
    return (await invoke('db_get_crash_reporting_enabled')) === true;
  } catch (reason) {
    log.db.error('failed to read crash reporting flag:', errorText(reason));
    return false;
  }
}

export async function setCrashReportingEnabled(enabled: boolean): Promise<void> {
  try {
    await invoke('db_set_crash_reporting_enabled', { enabled });
  } catch (reason) {
    log.db.error('failed to store crash reporting flag:', errorText(reason));
  }
}

/** Tests start each case with an empty list. */
export function resetCrashReportsForTests(): void {
  reports = [];
}
