/**
 * Dispatch cost per envelope: a small `typing` and `chat`, and a 256 KiB
 * `file-chunk`, through the real checks, limiter and duplicate filter into a
 * handler that does nothing. The baseline is `JSON.parse` of the same text,
 * which every dispatch pays first.
 */
import { bench, describe } from 'vitest';
import { MessageDispatcher, DuplicateFilter, RateLimiter, type DispatchContext } from '../../frontend/src/messaging/dispatcher';
import { ENVELOPE_TYPES, type EnvelopeType } from '../../frontend/src/messaging/envelope';

const PEER = 'b'.repeat(64);
const OPTIONS = { time: 1_500, warmupTime: 300 };
const NOW = Date.now();
const quiet = { debug() {}, info() {}, warn() {}, error() {} };
const noop = () => {};
const handlers = Object.fromEntries(ENVELOPE_TYPES.map((type: EnvelopeType) => [type, noop]));

// Limits would refuse most of a benchmark's iterations: give each run a huge window budget.
const unlimited = new RateLimiter(() => 0, { typing: { max: Number.MAX_SAFE_INTEGER, windowMs: 1 } });
const dispatcher = new MessageDispatcher({
  handlers: [handlers],
  limiter: unlimited,
  duplicates: new DuplicateFilter(),
  now: () => NOW,
  log: quiet,
  count: noop,
});

const ctx: DispatchContext = {
  connMgr: { send: () => true, isLinked: () => true },
  identityRef: null,
  peerX25519Ref: new Map(),
  crSyncMap: new Map(),
  localSiteId: null,
  localPeerId: 'a'.repeat(64),
  peers: [],
  ownDeviceProven: () => false,
  onKeyVerified: noop,
  onKeyWarning: noop,
  onCallSignal: noop,
  onPeerVersion: noop,
  onKeyRotated: noop,
};

function ulid(time: number): string {
  const digits = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let head = '';
  for (let i = 0; i < 10; i++) {
    head = digits[time % 32] + head;
    time = Math.floor(time / 32);
  }
  return head + 'ABCDEFGHJKMNPQRS';
}

const typing = JSON.stringify({ type: 'typing', v: 1, isTyping: true });
const chat = JSON.stringify({
  type: 'chat',
  v: 1,
  message: {
    id: ulid(NOW),
    senderPeerId: PEER,
    senderName: 'bob',
    recipientPeerId: 'a'.repeat(64),
    body: 'ab'.repeat(100), // a sealed 72-byte text
    timestamp: NOW,
    encrypted: true,
  },
});
// 256 KiB of text in all: a Base64 slice padded to the size.
const chunkHead = JSON.stringify({ type: 'file-chunk', fileId: ulid(NOW), chunkIndex: 0, totalChunks: 1, data: '' });
const big = chunkHead.replace('"data":""', `"data":"${'QUJD'.repeat((262_144 - chunkHead.length) / 4)}"`);
// A sealed chat body at its longest (30 056 hex digits, a 5 000-character text).
const longChat = chat.replace('ab'.repeat(100), 'ab'.repeat(15_028));

if (big.length !== 262_144) throw new Error(`256 KiB envelope is ${big.length} characters`);

for (const [name, text] of [
  ['typing (small)', typing],
  ['chat, 200-digit sealed body', chat],
  ['chat, longest sealed body (30 KiB)', longChat],
  ['file-chunk, 256 KiB', big],
] as const) {
  describe(name, () => {
    bench(
      'JSON.parse only',
      () => {
        JSON.parse(text);
      },
      OPTIONS,
    );
    bench('dispatch', async () => {
      const outcome = await dispatcher.dispatch(ctx, PEER, text);
      if (outcome !== 'handled') throw new Error(`dispatch ended ${outcome}`);
    }, OPTIONS);
  });
}
