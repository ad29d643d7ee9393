import type { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';

function toHex(text: string): string {
  return [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function fromHex(hex: string): string {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return new TextDecoder().decode(bytes);
}

/** The stand-in signature of `message` by `signer`: only that pair verifies. */
export function fakeSignature(signer: string, message: string): string {
  return `${signer.toLowerCase()}${message.toLowerCase()}`;
}

const AT_REST = 'a7a7';
const PEER_BOX = 'b0b0';

export interface TrustTables {
  knownKeys: Map<string, { peerId: string; x25519Public: string; firstSeen: number; lastSeen: number; displayName: string }>;
  contacts: Map<string, { peerId: string; displayName: string; addedAt: number; status: string; direction: string }>;
  settings: Map<string, string>;
  groups: Map<string, { id: string; name: string; createdAt: number; members: string[]; creatorPeerId: string }>;
  groupKeys: Map<string, string>;
  /** Peers with messages, for the contact migration. */
  peersWithMessages: Set<string>;
  /** How many group messages were sealed. */
  groupSeals: number;
}

/**
 * Adds the contact, pinned-key, settings, group and crypto commands to a
 * fake native store, over in-memory tables, with stand-in cryptography that
 * keeps the properties the front end relies on: a signature verifies only
 * for its signer and message; a box sealed for a peer opens only with that
 * peer's key; a group body opens only with its group key; an at-rest text of
 * 64 characters opens to itself (keys stored before at-rest sealing).
 */
export function installTrustCommands(db: FakeMessageDb, localX25519: string): TrustTables {
  const tables: TrustTables = {
    knownKeys: new Map(),
    contacts: new Map(),
    settings: new Map(),
    groups: new Map(),
    groupKeys: new Map(),
    peersWithMessages: new Set(),
    groupSeals: 0,
  };
  let keyCounter = 0;
  const now = () => db.nowSeconds;
  const extra = db.extra;
  extra.set('verify_key_exchange', (a) => a.signatureHex === fakeSignature(a.senderEd25519PubHex as string, a.x25519PublicHex as string));
  extra.set('db_get_known_key', (a) => {
    const row = tables.knownKeys.get(a.peerId as string);
    return row ? { ...row } : null;
  });
  extra.set('db_save_known_key', (a) => {
    const peerId = a.peerId as string;
    const held = tables.knownKeys.get(peerId);
    tables.knownKeys.set(peerId, {
      peerId,
      x25519Public: a.x25519Public as string,
      firstSeen: held?.firstSeen ?? now(),
      lastSeen: now(),
      displayName: held?.displayName ?? '',
    });
    return null;
  });
  extra.set('db_get_all_known_keys', () => [...tables.knownKeys.values()].map((r) => ({ ...r })));
  extra.set('db_update_known_key_display_name', (a) => {
    const row = tables.knownKeys.get(a.peerId as string);
    if (row) row.displayName = a.displayName as string;
    return null;
  });
  extra.set('db_clear_known_keys', () => {
    tables.knownKeys.clear();
    return null;
  });
  extra.set('db_add_contact', (a) => {
    tables.contacts.set(a.peerId as string, {
      peerId: a.peerId as string,
      displayName: a.displayName as string,
      addedAt: now(),
      status: (a.status as string) ?? 'accepted',
      direction: (a.direction as string) ?? 'outgoing',
    });
    return null;
  });
  extra.set('db_update_contact_status', (a) => {
    const row = tables.contacts.get(a.peerId as string);
    if (!row) throw 'get contact failed: Query returned no rows';
    row.status = a.status as string;
    return null;
  });
  extra.set('db_remove_contact', (a) => {
    tables.contacts.delete(a.peerId as string);
    return null;
  });
  extra.set('db_get_contacts', () => [...tables.contacts.values()].map((r) => ({ ...r })));
  extra.set('db_get_peer_ids_with_messages', () => [...tables.peersWithMessages]);
  extra.set('db_get_app_setting', (a) => tables.settings.get(a.key as string) ?? null);
  extra.set('db_set_app_setting', (a) => {
    tables.settings.set(a.key as string, a.value as string);
    return null;
  });
  extra.set('encrypt_at_rest', (a) => AT_REST + (a.plaintextHex as string));
  extra.set('decrypt_at_rest', (a) => {
    const text = a.ciphertextHex as string;
    if (text.startsWith(AT_REST)) return text.slice(AT_REST.length);
    if (text.length === 64) return text;
    throw 'decrypt failed: aead::Error';
  });
  extra.set('encrypt_for_peer', (a) => PEER_BOX + (a.remoteX25519PublicHex as string) + toHex(a.plaintext as string));
  extra.set('decrypt_from_peer', (a) => {
    const box = a.ciphertextHex as string;
    if (!box.startsWith(PEER_BOX + localX25519)) throw 'decrypt failed: aead::Error';
    return fromHex(box.slice(PEER_BOX.length + 64));
  });
  extra.set('generate_group_key', () => {
    keyCounter += 1;
    return (localX25519.slice(0, 8) + keyCounter.toString(16)).padEnd(64, '0');
  });
  extra.set('encrypt_group_message', (a) => {
    tables.groupSeals += 1;
    return (a.keyHex as string) + toHex(a.plaintext as string);
  });
  extra.set('decrypt_group_message', (a) => {
    const box = a.ciphertextHex as string;
    if (!box.startsWith(a.keyHex as string)) throw 'decrypt failed: aead::Error';
    return fromHex(box.slice(64));
  });
  extra.set('db_create_group', (a) => {
    const id = a.id as string;
    const held = tables.groups.get(id);
    const members = a.members as string[];
    if (held) {
      for (const m of members) if (!held.members.includes(m)) held.members.push(m);
    } else {
      tables.groups.set(id, { id, name: a.name as string, createdAt: now(), members: [...members], creatorPeerId: (a.creatorPeerId as string) ?? '' });
    }
    return null;
  });
  extra.set('db_get_groups', () => [...tables.groups.values()].map((g) => ({ ...g, members: [...g.members] })));
  extra.set('db_remove_group_member', (a) => {
    const group = tables.groups.get(a.groupId as string);
    if (group) group.members = group.members.filter((m) => m !== a.peerId);
    return null;
  });
  extra.set('db_delete_group', (a) => {
    tables.groups.delete(a.id as string);
    tables.groupKeys.delete(a.id as string);
    return null;
  });
  extra.set('db_save_group_key', (a) => {
    tables.groupKeys.set(a.groupId as string, a.symmetricKey as string);
    return null;
  });
  extra.set('db_get_all_group_keys', () => [...tables.groupKeys].map(([groupId, symmetricKey]) => ({ groupId, symmetricKey })));
  return tables;
}
