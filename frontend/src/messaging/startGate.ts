import { errorText, invoke } from '../services/commands';
import { log } from '../services/logger';
import { ensurePermission } from '../services/notifications';
import { preloadNotificationSound } from '../services/sounds';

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

/** The unlocked identity as `get_identity_info` returns it. */
export interface IdentityInfo {
  public_key: string;
  fingerprint: string;
  display_name: string | null;
}

/**
 * The session the gate starts once the identity is unlocked, alive exactly
 * while the main screen is shown. This is the seam where the full client
 * session (stores, discovery, peer links) plugs in; for now it does the
 * start-up steps that need none of those: notification permission, the
 * notification sound and reading the identity.
 */
export interface MainSession {
  /** Resolves with the identity, or null when none is loaded or the session ended first. */
  readonly identity: Promise<IdentityInfo | null>;
  readonly ended: boolean;
  end(): void;
}

export function startMainSession(call: Invoke = invoke): MainSession {
  let ended = false;
  void ensurePermission();
  preloadNotificationSound();
  const identity = call<IdentityInfo | null>('get_identity_info').then(
    (info) => (ended ? null : info),
    (reason) => {
      log.app.error('failed to load identity:', errorText(reason));
      return null;
    },
  );
  return {
    identity,
    get ended() {
      return ended;
    },
    end() {
      ended = true;
    },
  };
}
