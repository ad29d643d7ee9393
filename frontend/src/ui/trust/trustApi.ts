import type { KnownKeyRow } from '../../messaging/keyExchange';
import type { NativeInvoke } from '../../services/nativeCommands';
import type { ReadableStore } from '../../services/eventStore';
import type { RotationNotice } from '../../services/nativeCommands';
import type { ContactSnapshot, Trust, TrustSnapshot } from '../../trust';

/** What the contact and trust screens read and start. */
export interface TrustApi {
  /** The contact list, replaced as a whole on every change. */
  contacts: ReadableStore<ContactSnapshot>;
  /** Key warnings and rotation notices. */
  keys: ReadableStore<TrustSnapshot>;
  /** Refuses (false) anything but 64 hexadecimal digits; the id is lower-cased. */
  sendContactRequest(peerId: string): Promise<boolean>;
  respondToContactRequest(peerId: string, accepted: boolean): Promise<void>;
  /** "acknowledge": pins the peer's verified key and lets waiting sends go. */
  dismissKeyWarning(peerId: string): Promise<boolean>;
  /** "acknowledge" on a rotation notice: the contact and the conversation continue under the new id. */
  dismissKeyRotation(oldPeerId: string): Promise<void>;
  /** `db_get_known_key`: the peer's pin with its first and last seen times (whole seconds). */
  knownKey(peerId: string): Promise<KnownKeyRow | null>;
  /** `db_clear_known_keys`: rejects with the command's error text. */
  clearKnownKeys(): Promise<void>;
  /**
   * `rotate_identity`, then the signed notice to every linked peer. Rejects
   * with the command's error text; the caller reloads the front end.
   */
  rotateIdentity(currentPassword: string, newUsername: string, newPassword: string): Promise<RotationNotice>;
}

/** The screens' interface over the session's contacts and key trust. */
export function createTrustApi(trust: Trust, call: NativeInvoke): TrustApi {
  return {
    contacts: trust.contacts,
    keys: trust.keyTrust,
    sendContactRequest: (peerId) => trust.requests.sendContactRequest(peerId),
    respondToContactRequest: (peerId, accepted) => trust.requests.respondToContactRequest(peerId, accepted),
    dismissKeyWarning: (peerId) => trust.keyTrust.acknowledgeKeyWarning(peerId),
    dismissKeyRotation: (oldPeerId) => trust.keyTrust.dismissKeyRotation(oldPeerId),
    knownKey: (peerId) => call('db_get_known_key', { peerId }),
    clearKnownKeys: () => trust.keyTrust.clearKnownKeys(),
    rotateIdentity: async (currentPassword, newUsername, newPassword) => {
      const notice = await call('rotate_identity', { currentPassword, newUsername, newPassword });
      trust.keyTrust.broadcastKeyRotation(notice.old_public_key, notice.new_public_key, notice.signature);
      return notice;
    },
  };
}

const EMPTY_CONTACTS: ContactSnapshot = { byPeer: new Map(), accepted: [], pendingIncoming: [], pendingOutgoing: [] };
const EMPTY_KEYS: TrustSnapshot = { keyWarnings: new Map(), keyRotations: [] };
const still = () => () => {};

/** Stores that never change, for screens drawn without a trust module. */
export const noContacts: ReadableStore<ContactSnapshot> = { subscribe: still, getSnapshot: () => EMPTY_CONTACTS };
export const noKeys: ReadableStore<TrustSnapshot> = { subscribe: still, getSnapshot: () => EMPTY_KEYS };
