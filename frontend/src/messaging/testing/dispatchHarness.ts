/** A dispatcher on hand-driven clocks and timers, with recording handlers, logs and metrics, for the dispatcher's tests. */
import {
  DuplicateFilter,
  MessageDispatcher,
  RateLimiter,
  type DispatchContext,
  type DispatchOutcome,
  type HandlerTable,
  type RejectionMetric,
} from '../dispatcher';
import { ENVELOPE_TYPES } from '../envelope';
import { recordingLogger } from './recordingLogger';

export const ALICE = 'a'.repeat(64); // our own peer id in these tests
export const BOB = 'b'.repeat(64);
export const CAROL = 'c'.repeat(64);
export const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
export const ID = '01KCKX5T000123456789ABCDEF'; // a canonical ULID dated before NOW
export const ID_TIME = 1_765_899_692_032; // its time: a message's timestamp lies within a day of it

/** A clock the test moves by hand. */
export function manualClock(start = 1_000) {
  let t = start;
  const clock = () => t;
  clock.advance = (ms: number) => {
    t += ms;
  };
  return clock;
}

export function context(overrides: Partial<DispatchContext> = {}): DispatchContext {
  return {
    localPeerId: ALICE,
    ownDeviceProven: () => false,
    ...overrides,
  };
}

/** Timers that run only when the test fires them; `pending` lists their delays. */
function heldTimers() {
  const waiting = new Map<number, { callback: () => void; ms: number }>();
  let next = 0;
  return {
    setTimeout: (callback: () => void, ms: number) => {
      waiting.set(++next, { callback, ms });
      return next;
    },
    clearTimeout: (handle: unknown) => waiting.delete(handle as number),
    get pending() {
      return [...waiting.values()].map((w) => w.ms);
    },
    /** Runs every waiting timer, and what they started. */
    async fire() {
      const due = [...waiting.values()];
      waiting.clear();
      for (const { callback } of due) callback();
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
  };
}

/** A dispatcher with a recording handler for every type, fresh limiter and filter, recorded logs and metrics. */
export function dispatchHarness(options: { handlers?: HandlerTable[]; recordAll?: boolean } = {}) {
  const monotonic = manualClock();
  const timers = heldTimers();
  const logger = recordingLogger();
  const log = { logger, lines: logger.lines, warnings: () => logger.texts('warn') };
  const metrics: RejectionMetric[] = [];
  const received: Array<{ peerId: string; envelope: unknown }> = [];
  const recorder: HandlerTable = {};
  if (options.recordAll !== false) {
    for (const type of ENVELOPE_TYPES) {
      (recorder as Record<string, unknown>)[type] = (_ctx: DispatchContext, peerId: string, envelope: unknown) => {
        received.push({ peerId, envelope });
      };
    }
  }
  const limiter = new RateLimiter(monotonic);
  const dispatcher = new MessageDispatcher({
    handlers: options.handlers ?? [recorder],
    limiter,
    duplicates: new DuplicateFilter(monotonic),
    now: () => NOW,
    log: log.logger,
    count: (metric) => metrics.push(metric),
    timers,
  });
  const send = (data: unknown, peerId = BOB, ctx: DispatchContext = context()) =>
    dispatcher.dispatch(ctx, peerId, data);
  const json = (value: Record<string, unknown>, peerId = BOB, ctx?: DispatchContext) =>
    send(JSON.stringify(value), peerId, ctx);
  return { dispatcher, limiter, monotonic, timers, log, metrics, received, send, json };
}

export const validChat = () => ({
  type: 'chat',
  v: 1,
  message: { id: ID, senderPeerId: BOB, senderName: 'bob', recipientPeerId: ALICE, body: 'hi', timestamp: ID_TIME },
});

export type DispatchHarness = ReturnType<typeof dispatchHarness>;

/** Sends one envelope `n` times from the peer, one after the other; the outcomes in order. */
export async function burst(t: DispatchHarness, n: number, envelope: Record<string, unknown>, peerId = BOB) {
  const outcomes: DispatchOutcome[] = [];
  for (let i = 0; i < n; i++) outcomes.push(await t.json(envelope, peerId));
  return outcomes;
}
