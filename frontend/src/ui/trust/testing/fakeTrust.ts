import { vi } from 'vitest';
import type { KnownKeyRow } from '../../../messaging/keyExchange';
import { createSnapshotStore, type SnapshotStore } from '../../../services/eventStore';
import type { Contact, ContactSnapshot, KeyRotationNotice, KeyWarning, TrustSnapshot } from '../../../trust';
import type { FakeChat } from '../../testing/fakeChatApi';
import type { TrustApi } from '../trustApi';

export interface FakeTrust {
  api: TrustApi;
  contacts: SnapshotStore<ContactSnapshot>;
  keys: SnapshotStore<TrustSnapshot>;
  pins: Map<string, KnownKeyRow>;
  ops: {
    sendContactRequest: ReturnType<typeof vi.fn>;
    respondToContactRequest: ReturnType<typeof vi.fn>;
    dismissKeyWarning: ReturnType<typeof vi.fn>;
    dismissKeyRotation: ReturnType<typeof vi.fn>;
    clearKnownKeys: ReturnType<typeof vi.fn>;
    rotateIdentity: ReturnType<typeof vi.fn>;
  };
  setContacts(list: ReadonlyArray<Partial<Contact> & Pick<Contact, 'peerId' | 'status' | 'direction'>>): void;
  setKeys(warnings: Record<string, KeyWarning>, rotations?: KeyRotationNotice[]): void;
}

/** A trust interface with hand-set contacts and warnings and recorded operations, put on `chat.api`. */
export function fakeTrust(chat: FakeChat): FakeTrust {
  const contacts = createSnapshotStore<ContactSnapshot>({ byPeer: new Map(), accepted: [], pendingIncoming: [], pendingOutgoing: [] });
  const keys = createSnapshotStore<TrustSnapshot>({ keyWarnings: new Map(), keyRotations: [] });
  const pins = new Map<string, KnownKeyRow>();
  const ops = {
    sendContactRequest: vi.fn(async () => true),
    respondToContactRequest: vi.fn(async () => {}),
    dismissKeyWarning: vi.fn(async () => true),
    dismissKeyRotation: vi.fn(),
    clearKnownKeys: vi.fn(async () => {}),
    rotateIdentity: vi.fn(async () => ({ old_public_key: 'a', new_public_key: 'b', signature: 'c' })),
  };
  const api: TrustApi = {
    contacts,
    keys,
    ...ops,
    knownKey: async (peerId) => pins.get(peerId) ?? null,
  };
  chat.api.trust = api;
  return {
    api,
    contacts,
    keys,
    pins,
    ops,
    setContacts(list) {
      const all: Contact[] = list.map((c) => ({ displayName: '', addedAt: 0, ...c }));
      contacts.set({
        byPeer: new Map(all.map((c) => [c.peerId, c])),
        accepted: all.filter((c) => c.status === 'accepted'),
        pendingIncoming: all.filter((c) => c.status === 'pending' && c.direction === 'incoming'),
        pendingOutgoing: all.filter((c) => c.status === 'pending' && c.direction === 'outgoing'),
      });
    },
    setKeys(warnings, rotations = []) {
      keys.set({ keyWarnings: new Map(Object.entries(warnings)), keyRotations: rotations });
    },
  };
}
