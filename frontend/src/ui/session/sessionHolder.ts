import { createEventStore } from '../../services/eventStore';
import type { MainSession } from './composeSession';

type Schedule = (task: () => void) => void;

/**
 * Owns the one client session of the application window. Screens that need
 * the session hold it while they are shown (`acquire` on mount, `release`
 * on unmount). The first holder starts it; it ends once nobody holds it.
 *
 * The end waits for a microtask: React's development double effects (and a
 * route change from one screen that holds the session to another) release
 * and acquire again in the same turn, and that must neither end the running
 * session nor start a second one.
 */
export class SessionHolder {
  private session: MainSession | null = null;
  private holders = 0;
  private endPending = false;
  private readonly events = createEventStore();

  constructor(
    private readonly startSession: () => MainSession,
    // Called as `this.schedule(...)`: a bare `queueMicrotask` would get the holder as its
    // receiver, which browsers refuse ("Illegal invocation").
    private readonly schedule: Schedule = (task) => queueMicrotask(task),
  ) {}

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);

  /** The running session, or null before the first screen that needs it is shown. */
  readonly getSnapshot = (): MainSession | null => this.session;

  acquire(): MainSession {
    this.holders += 1;
    if (this.session === null) {
      this.session = this.startSession();
      this.events.notify();
    }
    return this.session;
  }

  release(): void {
    if (this.holders === 0) return;
    this.holders -= 1;
    if (this.holders > 0 || this.endPending) return;
    this.endPending = true;
    this.schedule(() => {
      this.endPending = false;
      if (this.holders > 0 || this.session === null) return;
      const ended = this.session;
      this.session = null;
      ended.end();
      this.events.notify();
    });
  }
}
