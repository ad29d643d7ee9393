import { afterEach, beforeEach, vi } from 'vitest';
import { MessageStore, type ChatMessage, type ChatMessageRow, type MessageStoreDeps } from '../messageStore';
import { FakeMessageDb } from './fakeMessageDb';
import { recordingLogger } from './recordingLogger';

/** Fixtures shared by the message store's tests. */

export const ME = 'a'.repeat(64);
export const BOB = 'b'.repeat(64);
export const CAROL = 'c'.repeat(64);
export const NOW = 1_760_000_000_000;

/** A sortable id: `n` zero-padded (an id of the distant past). */
export function seqId(n: number): string {
  return String(n).padStart(26, '0');
}

export function msg(id: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ME,
    body: `body ${id}`,
    timestamp: NOW,
    encrypted: false,
    messageType: 'text',
    ...fields,
  };
}

export function row(id: string, fields: Partial<ChatMessageRow> = {}): ChatMessageRow {
  return { ...msg(id), replyTo: '', expiresAt: 0, edited: false, editedAt: 0, deliveryStatus: 0, ...fields };
}

export interface Harness {
  store: MessageStore;
  db: FakeMessageDb;
  logs: ReturnType<typeof recordingLogger>;
  counters: string[];
  idle: Array<() => void>;
  runIdle(): void;
  clock: { now: number };
}

export function harness(extra: Partial<MessageStoreDeps> = {}): Harness {
  const db = new FakeMessageDb();
  const logs = recordingLogger();
  const counters: string[] = [];
  const idle: Array<() => void> = [];
  const clock = { now: NOW };
  const store = new MessageStore({
    call: db.call,
    now: () => clock.now,
    scheduleIdle: (cb) => idle.push(cb),
    count: (name) => counters.push(name),
    log: logs,
    ...extra,
  });
  return {
    store,
    db,
    logs,
    counters,
    idle,
    clock,
    runIdle: () => {
      while (idle.length > 0) idle.shift()!();
    },
  };
}

/** Lets the background native calls (already resolved promises) complete. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}

/** Fake timers for each test of a file (the store's retries, sweeps and index tasks run on them). */
export function fakeTimersForEachTest(): void {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}
