import { afterEach, beforeEach, vi } from 'vitest';
import { newUlid, type ChatMessage } from '../messageStore';
import { ConversationPeer, linkPair } from './conversationPeer';

export const ALICE = 'a'.repeat(64);
export const BOB = 'b'.repeat(64);
export const CAROL = 'c'.repeat(64);
export const NOW = 1_760_000_000_000;

export interface ConversationPair {
  clock: { now: number };
  alice: ConversationPeer;
  bob: ConversationPeer;
}

/** Alice and Bob on fake timers, each holding the other's key, their links delivering while marked linked. */
export function startPair(): ConversationPair {
  vi.useFakeTimers();
  const clock = { now: NOW };
  const alice = new ConversationPeer(ALICE, 'alice', clock);
  const bob = new ConversationPeer(BOB, 'bob', clock);
  alice.keys.set(BOB, 'b'.repeat(64));
  bob.keys.set(ALICE, 'a'.repeat(64));
  linkPair(alice, bob);
  return { clock, alice, bob };
}

export function endPair({ alice, bob }: ConversationPair): void {
  alice.conversations.destroy();
  bob.conversations.destroy();
  vi.useRealTimers();
}

/** Starts a fresh pair before each test of the file (handing it to `bind`) and ends it after. */
export function pairEachTest(bind: (pair: ConversationPair) => void): void {
  let pair: ConversationPair;
  beforeEach(() => {
    pair = startPair();
    bind(pair);
  });
  afterEach(() => endPair(pair));
}

/** Runs the timers due within the next few ms (a 0 ms timer set while timers run waits 1 ms) and what they start. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await vi.advanceTimersByTimeAsync(1);
}

/** A message id of the given time whose random part counts `n`. */
export function idAt(ms: number, n: number): string {
  return newUlid(ms, (count) => {
    const bytes = new Uint8Array(count);
    let rest = n;
    for (let i = count - 1; i >= 0; i -= 1) {
      bytes[i] = (rest % 32) * 8;
      rest = Math.floor(rest / 32);
    }
    return bytes;
  });
}

/** A message from Bob to Alice, unsealed. */
export function message(id: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ALICE,
    body: `text ${id}`,
    timestamp: NOW,
    encrypted: false,
    messageType: 'text',
    ...fields,
  };
}

/** The status Alice's store shows for one of her messages. */
export function statusAt(peer: ConversationPeer, id: string) {
  return peer.store.messageStatus(peer.store.getMessage(id)!, peer.id);
}
