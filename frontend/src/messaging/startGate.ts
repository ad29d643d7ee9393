import { invoke } from '../services/commands';
import { ensurePermission } from '../services/notifications';
import { preloadNotificationSound } from '../services/sounds';
import { ClientSession, type ClientSessionOptions, type IdentityInfo } from './clientSession';
import { installTestHooks, testHooksEnabled } from './testHooks';

/** Where the main route sends the user, from the identity commands' answers. */
export type StartDecision =
  | { route: 'setup' }
  | { route: 'unlock'; migration: boolean }
  | { route: 'main' };

type Invoke = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** Asked in this order every time the main route is shown. */
export async function runStartGate(call: Invoke = invoke): Promise<StartDecision> {
  if (!(await call<boolean>('has_identity'))) return { route: 'setup' };
  if (await call<boolean>('needs_migration')) return { route: 'unlock', migration: true };
  if (!(await call<boolean>('is_unlocked'))) return { route: 'unlock', migration: false };
  return { route: 'main' };
}

export type { IdentityInfo };

/**
 * The session the gate starts once the identity is unlocked, alive exactly
 * while the main screen is shown.
 */
export type MainSession = ClientSession;

/**
 * Starts the client session: notification permission and sound (neither
 * awaited), then the identity and the discovery connection. `identity`
 * resolves once the start-up has read it (null: none, or the session ended first).
 */
export function startMainSession(options: ClientSessionOptions = {}): {
  session: MainSession;
  identity: Promise<IdentityInfo | null>;
} {
  void ensurePermission();
  preloadNotificationSound();
  const session = new ClientSession(options);
  if (testHooksEnabled()) installTestHooks(session);
  return { session, identity: session.start() };
}
