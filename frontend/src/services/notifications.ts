import { errorText } from './commands';
import { log } from './logger';
import type { DecryptRequest } from './nativeCommands';
import { notificationNameOnly, notificationsEnabled } from './preferences';
import { getShell } from './shell';
import { shortPeerId } from './shortPeerId';
import { playNotificationSound } from './sounds';

export { notificationNameOnly, notificationsEnabled, setNotificationNameOnly, setNotificationsEnabled } from './preferences';

function webNotifications(): typeof Notification | undefined {
  return typeof Notification === 'undefined' ? undefined : Notification;
}

/**
 * The web view's answer when it has one; when it is still undecided the shell
 * is asked. The shell offers no permission query, so undecided counts as not granted.
 */
export async function isPermissionGranted(): Promise<boolean> {
  const api = webNotifications();
  if (api && api.permission !== 'default') return api.permission === 'granted';
  return false;
}

/** The web view's permission request, which the shell turns into the system prompt. */
export async function requestPermission(): Promise<boolean> {
  const api = webNotifications();
  if (!api) return false;
  return (await api.requestPermission()) === 'granted';
}

/** Asked once after unlock when permission is not granted yet. */
export async function ensurePermission(): Promise<void> {
  try {
    if (!(await isPermissionGranted())) await requestPermission();
  } catch (reason) {
    log.app.warn('notification permission request failed:', errorText(reason));
  }
}

async function showSystemNotification(title: string, body: string): Promise<void> {
  const shell = getShell();
  if (shell?.notify) {
    await shell.notify(title, body);
    return;
  }
  const api = webNotifications();
  if (!api) throw new Error('notifications not supported');
  new api(title, { body });
}

async function fallBackToWebNotification(title: string, body: string): Promise<void> {
  const api = webNotifications();
  if (!api) return;
  if (api.permission === 'default') {
    await api.requestPermission().catch(() => 'default');
    return;
  }
  if (api.permission === 'granted') new api(title, { body });
}

/** Permission handling shared by every notification: ask when needed, show, fall back. */
async function deliver(title: string, body: string): Promise<void> {
  try {
    let granted = await isPermissionGranted();
    if (!granted) granted = await requestPermission();
    if (granted) await showSystemNotification(title, body);
  } catch (reason) {
    log.app.warn('failed to send notification', errorText(reason));
    try {
      await fallBackToWebNotification(title, body);
    } catch {
      // Nothing else can show it.
    }
  }
}

/** An incoming chat message as notifications need it. */
export interface IncomingMessageNotice {
  /** The sender's name, used as the title. */
  title: string;
  /** The message body: plain text, or the sealed hex when `encrypted`. */
  content: string;
  encrypted: boolean;
  senderPeerId: string;
  /** Set for a group message: the group's key, or null when it is not known. */
  groupKeyHex?: string | null;
  /** For a direct message: the sender's X25519 key, or null when it is not known. */
  senderX25519Hex?: string | null;
  isGroup: boolean;
}

export const ENCRYPTED_PLACEHOLDER = 'New encrypted message';
/** The body of a message notification when the user chose to see only the sender's name. */
export const NAME_ONLY_BODY = 'New message';

/** Opens one sealed text (the message store's opener); rejects with the error text. */
export type SealedOpener = (request: DecryptRequest) => Promise<string>;

/** The request that opens a sealed notice, or null when its key is not known. */
function openingRequest(notice: IncomingMessageNotice): DecryptRequest | null {
  if (notice.isGroup) return notice.groupKeyHex ? { keyHex: notice.groupKeyHex, ciphertextHex: notice.content } : null;
  if (!notice.senderX25519Hex) return null;
  return { remoteX25519PublicHex: notice.senderX25519Hex, remotePeerId: notice.senderPeerId, ciphertextHex: notice.content };
}

async function notificationBody(notice: IncomingMessageNotice, open: SealedOpener | undefined): Promise<string> {
  if (!notice.encrypted) return notice.content;
  const request = openingRequest(notice);
  if (!request || !open) return ENCRYPTED_PLACEHOLDER;
  try {
    return await open(request);
  } catch (reason) {
    log.crypto.warn('failed to decrypt for notification', errorText(reason));
    return ENCRYPTED_PLACEHOLDER;
  }
}

/**
 * Shown only when notifications are on and the window is in the background; then the sound
 * plays. A sealed message is opened with `open` (without it, it reads "New encrypted message").
 */
export async function notifyIncomingMessage(notice: IncomingMessageNotice, open?: SealedOpener): Promise<void> {
  if (!notificationsEnabled() || document.hasFocus()) return;
  // Name only: the text is neither opened nor handed to the system.
  const body = notificationNameOnly() ? NAME_ONLY_BODY : await notificationBody(notice, open);
  await deliver(notice.title, body);
  playNotificationSound();
}

function contactName(displayName: string | null | undefined, peerId: string): string {
  return displayName || shortPeerId(peerId);
}

/** Contact notifications show whenever notifications are on, focused or not. */
export async function notifyContactRequest(
  displayName: string | null | undefined,
  peerId: string,
): Promise<void> {
  if (!notificationsEnabled()) return;
  await deliver('Contact Request', `${contactName(displayName, peerId)} wants to add you as a contact`);
}

export async function notifyContactAccepted(
  displayName: string | null | undefined,
  peerId: string,
): Promise<void> {
  if (!notificationsEnabled()) return;
  await deliver(
    'Contact Request Accepted',
    `${contactName(displayName, peerId)} accepted your contact request`,
  );
}
