import { describe, expect, it, vi } from 'vitest';
import { INITIAL_SESSION_STATE } from '../../messaging/clientSession';
import { createSnapshotStore } from '../../services/eventStore';
import { fakeChat } from '../testing/fakeChatApi';
import { createChatApi } from './createChatApi';

describe('chat interface over a session', () => {
  it('reads the session state, sends through the conversations and native commands, opens through the store', async () => {
    const { store, db, ops } = fakeChat();
    ops.decryptFromPeer.mockImplementation(async () => 'opened');
    const state = { ...INITIAL_SESSION_STATE, peerKeyVersion: 7 };
    const updateDisplayName = vi.fn(async () => {});
    const call = vi.fn(async () => null) as never;
    const conversations = {
      sendChatMessage: vi.fn(async () => null),
      retryMessage: vi.fn(async () => {}),
      sendReaction: vi.fn(),
      sendEditMessage: vi.fn(async () => true),
      sendDeleteMessage: vi.fn(),
      sendReadReceipts: vi.fn(),
      sendTypingIndicator: vi.fn(),
    };
    const api = createChatApi({
      session: {
        subscribe: () => () => {},
        getState: () => state,
        getPeerPresence: () => 'away',
        isBot: () => true,
        getPeerX25519Key: () => 'k',
        updateDisplayName,
      },
      messages: store,
      conversations,
      typingPeerIds: createSnapshotStore<ReadonlySet<string>>(new Set()),
      call,
    });
    expect(api.session.getSnapshot().peerKeyVersion).toBe(7);
    expect([api.getPeerPresence('p'), api.isBot('p'), api.getPeerX25519Key('p')]).toEqual(['away', true, 'k']);
    await api.sendChatMessage('p', 'hi', 'r');
    expect(conversations.sendChatMessage).toHaveBeenCalledWith('p', 'hi', 'r');
    api.sendTypingIndicator('p', true);
    expect(conversations.sendTypingIndicator).toHaveBeenCalledWith('p', true);
    await expect(api.decryptFromPeer({ remoteX25519PublicHex: 'k', remotePeerId: 'p', ciphertextHex: 'c' })).resolves.toBe('opened');
    // A new name goes through the session, which takes it into use everywhere.
    await api.updateDisplayName('alice');
    expect(updateDisplayName).toHaveBeenCalledWith('alice');
    await api.resetIdentity();
    expect(db.callsOf('decrypt_batch')).toEqual([{ requests: [{ remoteX25519PublicHex: 'k', remotePeerId: 'p', ciphertextHex: 'c' }] }]);
    expect((call as unknown as ReturnType<typeof vi.fn>).mock.calls).toEqual([['reset_identity']]);
  });
});
