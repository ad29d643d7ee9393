import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getCrashReports, resetCrashReportsForTests } from '../services/crashReports';
import { resetLogThreshold } from '../services/logger';
import { fakeCommands, type RecordedCall } from '../services/testing/fakeCommands';
import { ErrorBoundary } from './ErrorBoundary';

let shouldThrow = true;
function Fragile() {
  if (shouldThrow) throw new Error('cannot read properties of undefined');
  return <p>drawn again</p>;
}

describe('error boundary', () => {
  let calls: RecordedCall[];
  beforeEach(() => {
    resetLogThreshold();
    resetCrashReportsForTests();
    shouldThrow = true;
    calls = fakeCommands({ db_add_crash_report: () => null });
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it('logs, records one error-boundary crash report, and draws again on "try again"', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('cannot read properties of undefined')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('[app]', 'uncaught error:', expect.any(Error));

    const reports = calls.filter((c) => c.name === 'db_add_crash_report');
    expect(reports).toHaveLength(1);
    expect(reports[0]!.args.report).toMatchObject({
      error: 'cannot read properties of undefined',
      source: 'error-boundary',
      appVersion: '0.4.5',
    });
    expect(getCrashReports()[0]!.stack).toContain('Fragile');

    shouldThrow = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.getByText('drawn again')).toBeTruthy();
  });
});
