/**
 * A page that draws the main screen over fake stores with a made-up
 * network and conversation, for the screenshot script
 * (tests/screenshots/screenshots.mjs). `?theme=light|dark&network=empty|busy`.
 */
import { createRoot } from 'react-dom/client';
import { INITIAL_SESSION_STATE, type SessionState } from '../../messaging/clientSession';
import { MessageStore, type ChatMessage } from '../../messaging/messageStore';
import { FakeMessageDb } from '../../messaging/testing/fakeMessageDb';
import { createSnapshotStore } from '../../services/eventStore';
import { applyTheme } from '../../services/theme';
import { ChatApiProvider, type ChatApi, type PresenceWord } from '../chat/chatApi';
import { MainLayout } from '../layout/MainLayout';
import '../styles.css';

const ME = '3f9ac2d4e85b1a7c6d0e2f4b8a9c1d3e5f7a9b0c2d4e6f8a1b3c5d7e9f0a2b4c';
const BOB = 'b71e4c9a2d5f8e0b3c6a9d2f5e8b1c4a7d0e3f6b9c2a5d8e1f4b7c0a3d6e9f21';
const CAROL = 'c0ffee12ab34cd56ef7890ab12cd34ef567890abcdef1234567890abcdef1234';
const DAVE = 'da7e5b3c1e9f7a5d3b1c9e7f5a3d1b9c7e5f3a1d9b7c5e3f1a9d7b5c3e1f9a7d';

const params = new URLSearchParams(window.location.search);
applyTheme(params.get('theme') === 'light' ? 'light' : 'dark');
const network = params.get('network') ?? 'busy';
const busy = network !== 'empty';
/** `network=long`: a conversation of this many sealed messages, for scrolling figures. */
const LONG_COUNT = 10_000;
let decryptCalls = 0;

const BOB_KEY = 'ab'.repeat(32);
const db = new FakeMessageDb();
const store = new MessageStore({
  call: db.call,
  scheduleIdle: () => {},
  randomBytes: null,
  bodyKeys: { localPeerId: () => ME, peerKey: (id) => (id === BOB ? BOB_KEY : undefined), groupKeys: () => [] },
});
/** The conversation's bodies as the store opens them (each request of a `decrypt_batch`): the text as hex. */
db.extra.set('decrypt_from_peer', (args) => {
  decryptCalls += 1;
  const hex = String(args.ciphertextHex);
  if (network !== 'long') return hex;
  let text = '';
  for (let i = 0; i < hex.length; i += 2) text += String.fromCharCode(Number.parseInt(hex.slice(i, i + 2), 16));
  return text;
});

const day = 86_400_000;
const now = Date.now();
const base = new Date(now - day);
base.setHours(21, 4, 0, 0);
let seq = 0;
function add(fields: Partial<ChatMessage>, at: number): ChatMessage {
  seq += 1;
  const message: ChatMessage = {
    id: `01JFIXTURE${String(seq).padStart(16, '0')}`,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ME,
    body: '',
    timestamp: at,
    encrypted: false,
    messageType: 'text',
    ...fields,
  };
  store.addMessage(message);
  return message;
}
const mine = { senderPeerId: ME, senderName: 'alice', recipientPeerId: BOB };

if (network === 'long') {
  const start = now - LONG_COUNT * 60_000;
  for (let i = 0; i < LONG_COUNT; i += 1) {
    const from = i % 3 === 0 ? mine : {};
    const text = `message ${i}: ${'lorem ipsum dolor sit amet '.repeat(1 + (i % 4))}`;
    add({ ...from, encrypted: true, body: Array.from(text, (c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join('') }, start + i * 60_000);
  }
} else if (busy) {
  const t = base.getTime();
  const m1 = add({ body: 'hey alice, did the relay on node-3 come back up?' }, t);
  add({ body: 'still flapping. I pinned it to the backup server for now' }, t + 40_000);
  add({ body: 'I think the ICE timeout was too short — **30 s** is what the docs say' }, t + 75_000);
  const m4 = add({ ...mine, body: 'yes, back since 20:50. logs are clean' , replyTo: m1.id }, t + 120_000);
  const m5 = add({ ...mine, body: 'full notes: https://example.org/notes/relay.' }, t + 150_000);
  const today = new Date(now);
  today.setHours(9, 12, 0, 0);
  const u = Math.min(today.getTime(), now - 30 * 60_000);
  add({ body: 'morning! can you review the *presence* patch?' }, u);
  const m7 = add({ body: 'the diff is small:\n```ts\nif (idle > IDLE_LIMIT_MS) status = "away";\n```' }, u + 30_000);
  const m8 = add({ ...mine, body: 'on it', replyTo: m7.id }, u + 240_000);
  const m9 = add({ ...mine, body: 'looks good — one nit: use the `monotonic` clock there' }, u + 600_000);
  add({ body: 'fixed, thanks. merging after lunch 🎉' }, u + 700_000);
  const m11 = add({ ...mine, body: 'perfect. see you at the ~~11:00~~ 11:30 sync' }, u + 760_000);
  const m12 = add({ ...mine, body: 'bringing the benchmark numbers' }, u + 790_000);
  store.editMessage(m11.id, 'perfect. see you at the ~~11:00~~ 11:30 sync', false);
  for (const m of [m4, m9]) {
    store.markSent(m.id);
    store.markRead([m.id]);
  }
  store.markSent(m5.id);
  store.markDelivered([m5.id]);
  store.markSent(m8.id);
  store.markRead([m8.id]);
  store.markSent(m11.id);
  store.markDelivered([m11.id]);
  void m12;
  store.addReaction(m1.id, '👍', ME);
  store.addReaction(m9.id, '❤️', BOB);
  store.addReaction(m9.id, '👍', BOB);
  store.addReaction(m9.id, '👍', ME);
  store.incrementUnread(CAROL);
  store.incrementUnread(CAROL);
  add({ senderPeerId: DAVE, senderName: 'dave', body: 'ping' }, u - day * 3);
}

const peer = (peerId: string, displayName: string) => ({ peerId, displayName, fingerprint: peerId.slice(-6) });
const session = createSnapshotStore<SessionState>({
  ...INITIAL_SESSION_STATE,
  connected: true,
  connectedServerUrl: 'wss://discovery.quorvane.example',
  identity: { public_key: ME, fingerprint: ME.slice(-6), display_name: 'alice' },
  peers: busy ? [peer(BOB, 'bob'), peer(CAROL, 'carol')] : [],
  connectedPeerIds: new Set(busy ? [BOB, CAROL] : []),
  topology: {
    servers: [{ url: 'wss://discovery.quorvane.example', peerCount: busy ? 3 : 1, geo: null }],
    peers: [],
  },
});
const presence = new Map<string, PresenceWord>([
  [BOB, 'online'],
  [CAROL, 'away'],
]);
const typing = createSnapshotStore<ReadonlySet<string>>(new Set(busy ? [BOB] : []));
const noop = () => {};

const api: ChatApi = {
  session,
  messages: store,
  typingPeerIds: typing,
  getPeerPresence: (id) => presence.get(id) ?? 'offline',
  isBot: (id) => id === CAROL,
  getPeerX25519Key: (id) => (id === BOB ? BOB_KEY : undefined),
  peerVersion: (id) => (id === BOB ? '0.4.5' : undefined),
  sendChatMessage: async (peerId, text, replyTo) => {
    const message = store.newMessage({ senderPeerId: ME, senderName: 'alice', recipientPeerId: peerId, body: text, replyTo });
    store.addMessage(message);
    store.markSent(message.id);
    return message;
  },
  retryMessage: async () => {},
  sendReaction: (_peer, id, emoji) =>
    store.hasReacted(id, emoji, ME) ? store.removeReaction(id, emoji, ME) : store.addReaction(id, emoji, ME),
  sendEditMessage: async (_peer, id, text) => store.editMessage(id, text, false),
  sendDeleteMessage: (_peer, id) => void store.deleteMessage(id),
  sendReadReceipts: noop,
  sendTypingIndicator: noop,
  decryptFromPeer: (args) => store.bodies.openRequest(args),
  updateDisplayName: async () => {},
  resetIdentity: async () => {},
  reload: noop,
};

/** What the figures script reads and drives. */
(window as unknown as { __fixture: unknown }).__fixture = {
  store,
  decryptCalls: () => decryptCalls,
  ownIds: () => store.getConversation(ME, BOB).filter((m) => m.senderPeerId === ME).map((m) => m.id),
};

createRoot(document.getElementById('root')!).render(
  <ChatApiProvider api={api}>
    <MainLayout />
  </ChatApiProvider>,
);
