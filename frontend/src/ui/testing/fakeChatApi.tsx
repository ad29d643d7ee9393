import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { vi } from 'vitest';
import { INITIAL_SESSION_STATE, type SessionState } from '../../messaging/clientSession';
import { MessageStore, type ChatMessage } from '../../messaging/messageStore';
import { PeerAliases } from '../../messaging/peerAliases';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import { createSnapshotStore, type SnapshotStore } from '../../services/eventStore';
import { ChatApiProvider, type ChatApi, type PresenceWord } from '../chat/chatApi';
import { forgetAllDrafts } from '../conversation/drafts';

export const ME = `${'a'.repeat(58)}a11111`;
export const BOB = `${'b'.repeat(58)}b22222`;
export const CAROL = `${'c'.repeat(58)}c33333`;
export const NOW = new Date(2026, 11, 16, 15, 30).getTime();

export interface FakeChat {
  api: ChatApi;
  session: SnapshotStore<SessionState>;
  typing: SnapshotStore<ReadonlySet<string>>;
  store: MessageStore;
  /** Rotated ids: none until a test adds them. */
  aliases: PeerAliases;
  db: FakeMessageDb;
  presence: Map<string, PresenceWord>;
  bots: Set<string>;
  keys: Map<string, string>;
  /** Group ids the message store files group messages under. */
  knownGroups: Set<string>;
  /** group id → the keys that open its messages, the current one first. */
  groupKeys: Map<string, string[]>;
  /** Operations the screens called. */
  ops: {
    sendChatMessage: ReturnType<typeof vi.fn>;
    retryMessage: ReturnType<typeof vi.fn>;
    sendReaction: ReturnType<typeof vi.fn>;
    sendEditMessage: ReturnType<typeof vi.fn>;
    sendDeleteMessage: ReturnType<typeof vi.fn>;
    sendReadReceipts: ReturnType<typeof vi.fn>;
    sendTypingIndicator: ReturnType<typeof vi.fn>;
    /** Each sealed direct body the store opens (one request of `decrypt_batch`). */
    decryptFromPeer: ReturnType<typeof vi.fn>;
    /** Each sealed group body the store opens. */
    decryptGroupMessage: ReturnType<typeof vi.fn>;
    updateDisplayName: ReturnType<typeof vi.fn>;
    resetIdentity: ReturnType<typeof vi.fn>;
    reload: ReturnType<typeof vi.fn>;
  };
  /** Puts a message in the store as received or written. */
  add(fields: Partial<ChatMessage> & { id: string }): ChatMessage;
}

/** A sortable id: `n` zero-padded. */
export function seqId(n: number): string {
  return String(n).padStart(26, '0');
}

/**
 * The screens' interface over a real message store (on in-memory native
 * tables) and hand-driven session and typing stores.
 */
export function fakeChat(patch: Partial<SessionState> = {}): FakeChat {
  // A fresh app: no draft kept from an earlier test.
  forgetAllDrafts();
  const db = new FakeMessageDb();
  const knownGroups = new Set<string>();
  const groupKeys = new Map<string, string[]>();
  const keys = new Map<string, string>();
  const aliases = new PeerAliases(() => ME);
  const store = new MessageStore({
    call: db.call,
    now: () => NOW,
    scheduleIdle: () => {},
    randomBytes: null,
    isKnownGroup: (id) => knownGroups.has(id),
    aliases,
    bodyKeys: { localPeerId: () => ME, peerKey: (id) => keys.get(id), groupKeys: (id) => groupKeys.get(id) ?? [] },
  });
  const session = createSnapshotStore<SessionState>({
    ...INITIAL_SESSION_STATE,
    identity: { public_key: ME, fingerprint: ME.slice(-6), display_name: 'alice' },
    ...patch,
  });
  const typing = createSnapshotStore<ReadonlySet<string>>(new Set());
  const presence = new Map<string, PresenceWord>();
  const bots = new Set<string>();
  const ops = {
    sendChatMessage: vi.fn(async () => null),
    retryMessage: vi.fn(async () => {}),
    sendReaction: vi.fn(),
    sendEditMessage: vi.fn(async () => true),
    sendDeleteMessage: vi.fn(),
    sendReadReceipts: vi.fn(),
    sendTypingIndicator: vi.fn(),
    decryptFromPeer: vi.fn(async (args: { ciphertextHex: string }) => `opened:${args.ciphertextHex}`),
    decryptGroupMessage: vi.fn(async (args: { keyHex: string; ciphertextHex: string }) => `group:${args.ciphertextHex}`),
    updateDisplayName: vi.fn(async () => {}),
    resetIdentity: vi.fn(async () => {}),
    reload: vi.fn(),
  };
  // The store opens bodies with `decrypt_batch`; the fake database answers each request with these.
  db.extra.set('decrypt_from_peer', (args) => ops.decryptFromPeer(args as { ciphertextHex: string }));
  db.extra.set('decrypt_group_message', (args) => ops.decryptGroupMessage(args as { keyHex: string; ciphertextHex: string }));
  const api: ChatApi = {
    session,
    messages: store,
    typingPeerIds: typing,
    getPeerPresence: (id) => presence.get(id) ?? 'offline',
    isBot: (id) => bots.has(id),
    getPeerX25519Key: (id) => keys.get(id),
    ...ops,
    decryptFromPeer: (args) => store.bodies.openRequest(args),
  };
  const add = (fields: Partial<ChatMessage> & { id: string }): ChatMessage => {
    const message: ChatMessage = {
      senderPeerId: BOB,
      senderName: 'bob',
      recipientPeerId: ME,
      body: `body ${fields.id}`,
      timestamp: NOW,
      encrypted: false,
      messageType: 'text',
      ...fields,
    };
    store.addMessage(message);
    return message;
  };
  return { api, session, typing, store, aliases, db, presence, bots, keys, knownGroups, groupKeys, ops, add };
}

export function renderWith(chat: FakeChat, ui: ReactElement) {
  return render(<ChatApiProvider api={chat.api}>{ui}</ChatApiProvider>);
}
