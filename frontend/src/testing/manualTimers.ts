/**
 * Timers and a monotonic clock that move only when a test says so, and a
 * logger that keeps its lines. They fit `Timers` and `CategoryLogger`.
 */
import type { CategoryLogger } from '../services/logger';
import type { TimerHandle, Timers } from '../net/deps';

interface Pending {
  id: number;
  at: number;
  callback: () => void;
}

export class ManualTimers implements Timers {
  private time = 0;
  private nextId = 1;
  private pending: Pending[] = [];

  /** Milliseconds since the timers were made; use it as the monotonic clock. */
  readonly now = (): number => this.time;

  setTimeout(callback: () => void, ms: number): TimerHandle {
    const id = this.nextId;
    this.nextId += 1;
    this.pending.push({ id, at: this.time + Math.max(0, ms), callback });
    return id;
  }

  clearTimeout(handle: TimerHandle): void {
    this.pending = this.pending.filter((p) => p.id !== handle);
  }

  /** Timers not yet fired. */
  get count(): number {
    return this.pending.length;
  }

  /** Moves the clock forward, firing every timer that falls due, in order of due time. */
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const due = this.pending
        .filter((p) => p.at <= end)
        .sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.pending = this.pending.filter((p) => p !== due);
      this.time = due.at;
      due.callback();
    }
    this.time = end;
  }
}

export interface LoggedLine {
  level: 'debug' | 'info' | 'warn' | 'error';
  text: string;
}

/** A category logger that keeps each line as its values joined by spaces. */
export class RecordingLogger implements CategoryLogger {
  readonly lines: LoggedLine[] = [];
  readonly debug = (...values: unknown[]): void => this.record('debug', values);
  readonly info = (...values: unknown[]): void => this.record('info', values);
  readonly warn = (...values: unknown[]): void => this.record('warn', values);
  readonly error = (...values: unknown[]): void => this.record('error', values);

  texts(): string[] {
    return this.lines.map((l) => l.text);
  }

  /** Lines that contain every one of the fragments. */
  matching(...fragments: string[]): string[] {
    return this.texts().filter((t) => fragments.every((f) => t.includes(f)));
  }

  private record(level: LoggedLine['level'], values: unknown[]): void {
    this.lines.push({ level, text: values.map((v) => (v instanceof Error ? v.message : String(v))).join(' ') });
  }
}
