import { errorText } from './commands';
import { createEventStore } from './eventStore';
import { log } from './logger';
import { getShell, type ShellUpdate } from './shell';

/**
 * Application updates through the desktop shell's updater (which fetches the
 * release manifest, verifies the package signature and installs it). In
 * browser mode there is no updater and checks only log that.
 */

export const UPDATE_CHECK_INTERVAL_MS = 300_000;

export interface UpdateState {
  version: string | null;
  dismissed: boolean;
  installing: boolean;
}

const updateStore = createEventStore();
let state: UpdateState = { version: null, dismissed: false, installing: false };
let pendingUpdate: ShellUpdate | null = null;
let checkTimer: ReturnType<typeof setInterval> | null = null;

export const subscribeToUpdates = updateStore.subscribe;
export const getUpdateVersion = updateStore.getVersion;

export function getUpdateState(): UpdateState {
  return state;
}

function setState(patch: Partial<UpdateState>): void {
  state = { ...state, ...patch };
  updateStore.notify();
}

/** Asks the shell's updater; resolves with the offered update or null. Throws when there is no updater. */
async function askShellForUpdate(): Promise<ShellUpdate | null> {
  const shell = getShell();
  if (!shell?.checkUpdate) throw new Error('updater unavailable outside the desktop shell');
  return (await shell.checkUpdate()) ?? null;
}

async function installAndRestart(): Promise<void> {
  const shell = getShell();
  if (!shell?.downloadAndInstall || !shell.restart) {
    throw new Error('updater unavailable outside the desktop shell');
  }
  await shell.downloadAndInstall(() => {});
  await shell.restart();
}

/** One background check: remember the update, bring the banner back for a different version. */
export async function checkForUpdate(): Promise<void> {
  try {
    const update = await askShellForUpdate();
    if (!update) return;
    pendingUpdate = update;
    setState({
      version: update.version,
      dismissed: update.version === state.version ? state.dismissed : false,
    });
    log.app.info('update available:', update.version);
  } catch (reason) {
    log.app.warn('update check failed', errorText(reason));
  }
}

/** Checks now and every five minutes while the main screen is shown; starting twice does nothing. */
export function startUpdateChecks(): void {
  if (checkTimer !== null) return;
  checkTimer = setInterval(() => void checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
  void checkForUpdate();
}

export function stopUpdateChecks(): void {
  if (checkTimer !== null) clearInterval(checkTimer);
  checkTimer = null;
}

export async function installPendingUpdate(): Promise<void> {
  if (!pendingUpdate || state.installing) return;
  setState({ installing: true });
  try {
    await installAndRestart();
  } catch (reason) {
    log.app.error('update install failed:', errorText(reason));
    setState({ installing: false });
  }
}

/** Hides the banner for this version until the page reloads. */
export function dismissUpdate(): void {
  setState({ dismissed: true });
}

/** Whether the banner is shown for the current state. */
export function updateBannerVisible(current: UpdateState): boolean {
  return current.version !== null && !current.dismissed;
}

export function resetUpdatesForTests(): void {
  stopUpdateChecks();
  state = { version: null, dismissed: false, installing: false };
  pendingUpdate = null;
}

/** The manual check of the settings screen, as a small state machine. */
export type ManualUpdateState =
  | { step: 'idle' }
  | { step: 'checking' }
  | { step: 'up-to-date' }
  | { step: 'available'; version: string }
  | { step: 'downloading' }
  | { step: 'error'; message: string };

export function createManualUpdateCheck(onChange: (state: ManualUpdateState) => void) {
  let current: ManualUpdateState = { step: 'idle' };
  const move = (next: ManualUpdateState) => {
    current = next;
    onChange(next);
  };
  return {
    get state(): ManualUpdateState {
      return current;
    },
    async check(): Promise<void> {
      move({ step: 'checking' });
      try {
        const update = await askShellForUpdate();
        move(update ? { step: 'available', version: update.version } : { step: 'up-to-date' });
      } catch (reason) {
        move({ step: 'error', message: errorText(reason) });
      }
    },
    /** Checks again and installs what that check finds; finding nothing leaves "downloading" shown. */
    async downloadAndInstall(): Promise<void> {
      move({ step: 'downloading' });
      try {
        const update = await askShellForUpdate();
        if (!update) return;
        await installAndRestart();
      } catch (reason) {
        move({ step: 'error', message: errorText(reason) });
      }
    },
  };
}
