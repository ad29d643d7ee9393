import { invoke } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { ensurePermission } from '../services/notifications';
import { preloadNotificationSound } from '../services/sounds';
import type { ClientSession, IdentityInfo } from './clientSession';
import { installTestHooks, testHooksEnabled } from './testHooks';

/** Where the main route sends the user, from the identity commands' answers. */
export type StartDecision =
  | { route: 'setup' }
  | { route: 'unlock'; migration: boolean }
  | { route: 'main' };

/** Asked in this order every time the main route is shown. */
export async function runStartGate(call: NativeInvoke = invoke): Promise<StartDecision> {
  if (!(await call('has_identity'))) return { route: 'setup' };
  if (await call('needs_migration')) return { route: 'unlock', migration: true };
  if (!(await call('is_unlocked'))) return { route: 'unlock', migration: false };
  return { route: 'main' };
}

export type { IdentityInfo };

/**
 * Starts the client session of the main screen, its modules added: the
 * notification permission and sound (neither awaited), the test hooks when
 * the page asked for them, then the start-up. Resolves once the start-up has
 * read the identity (null: none, or the session ended first).
 */
export function startMainSession(session: ClientSession): Promise<IdentityInfo | null> {
  void ensurePermission();
  preloadNotificationSound();
  if (testHooksEnabled()) installTestHooks(session);
  return session.start();
}
