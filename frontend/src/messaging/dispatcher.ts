/**
 * The single entry point for text received on a peer link: size and shape
 * checks, the per-peer rate limits, the duplicate filter, the gate on our own
 * other devices, and routing to the module that owns each envelope type.
 *
 * Registering handlers. Each domain module exports a `HandlerTable`
 * (`{ [type]: (ctx, peerId, envelope) => void | Promise<void> }`) for the types
 * it owns, typically from a factory that closes over its own store:
 *
 *     export function groupHandlers(store: GroupStore): HandlerTable {
 *       return { 'group-leave': (ctx, peerId, e) => store.removeMember(e.groupId, peerId) };
 *     }
 *
 * The session collects the tables: `new MessageDispatcher({ handlers: [a, b] })`,
 * or `register(table)` for a module added later. Two tables claiming one type
 * is a programming error and throws there. A
 * handler receives the envelope already checked and typed (`EnvelopeOf<K>`,
 * see envelope.ts): only the fields of its type, rate limit and duplicate
 * filter passed. Handlers may throw or reject: the dispatcher catches it.
 *
 * The parts live in dispatcher/; this module is what the rest of the front
 * end imports:
 * - messageDispatcher.ts: `MessageDispatcher`, the order of the checks;
 * - routingRules.ts: each type's rate kind and warning, the awaited types;
 * - rateLimiter.ts, duplicateFilter.ts: the limits and the filter;
 * - handlers.ts: the contexts, handler tables and outcomes;
 * - utf8Length.ts: the size check before parsing.
 *
 * The `RateLimiter` and `DuplicateFilter` live as long as the front end (the
 * shared instances), not a session, and run on a monotonic clock so that a
 * wall clock stepped back does not hold a rate kind closed.
 */

export { monotonicClock, type Clock } from './dispatcher/clock';
export {
  RATE_LIMITS,
  RATE_SWEEP_ABOVE,
  RateLimiter,
  sharedRateLimiter,
  type BurstLimit,
  type RateKind,
  type RateLimit,
  type WindowLimit,
} from './dispatcher/rateLimiter';
export {
  deleteKey,
  digest,
  DUPLICATE_FILTER_CAP,
  DUPLICATE_WINDOW_MS,
  DuplicateFilter,
  editKey,
  reactionKey,
  sharedDuplicateFilter,
} from './dispatcher/duplicateFilter';
export type {
  DispatchContext,
  DispatchOutcome,
  Handler,
  HandlerTable,
  IdentityRef,
  PeerLinks,
  SendContext,
} from './dispatcher/handlers';
export { AWAITED_TYPES } from './dispatcher/routingRules';
export { utf8LengthExceeds } from './dispatcher/utf8Length';
export {
  MessageDispatcher,
  type DispatcherOptions,
  type DispatcherTimers,
  type RejectionMetric,
} from './dispatcher/messageDispatcher';
