import { readStored, removeStored, writeStored } from '../../services/storage';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { shortPeerId, SHORT_PEER_ID_LENGTH } from '../../services/shortPeerId';
import { MAX_USERNAME_LENGTH } from '../setup/setupValidation';

/**
 * The identity last unlocked on this installation, as the unlock screen
 * names it. A locked core cannot say whose identity it holds (the peer id
 * exists only once unlocked), so the screens remember the name and short id
 * they last showed. Both are public: peers and servers see them.
 */
export interface RememberedIdentity {
  name: string | null;
  shortId: string;
}

const SHORT_ID = new RegExp(`^[0-9a-f]{${SHORT_PEER_ID_LENGTH}}$`);

export function rememberIdentity(identity: { public_key: string; display_name: string | null }): void {
  const name = identity.display_name?.slice(0, MAX_USERNAME_LENGTH) || null;
  const record: RememberedIdentity = { name, shortId: shortPeerId(identity.public_key).toLowerCase() };
  writeStored(STORAGE_KEYS.lastIdentity, JSON.stringify(record));
}

/** The remembered identity, or null when none is, or what is stored is not one. */
export function rememberedIdentity(): RememberedIdentity | null {
  const text = readStored(STORAGE_KEYS.lastIdentity);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const { name, shortId } = value as Record<string, unknown>;
  if (typeof shortId !== 'string' || !SHORT_ID.test(shortId)) return null;
  if (name !== null && (typeof name !== 'string' || name.length > MAX_USERNAME_LENGTH)) return null;
  return { name: name === '' ? null : name, shortId };
}

/** After a reset there is no identity to name. */
export function forgetIdentity(): void {
  removeStored(STORAGE_KEYS.lastIdentity);
}
