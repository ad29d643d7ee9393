import { log, type CategoryLogger } from '../../services/logger';
import { incrementCounter, type CounterName } from '../../services/usageCounters';
import type { NativeInvoke } from '../../services/nativeCommands';
import { NO_ALIASES, type PeerAliasLookup } from '../peerAliases';
import { NO_KEYS, SealedBodies, type BodyKeys, type OpenedBody } from '../sealedBodies';
import { BoundedIdSet } from './bounded';
import { ConversationViews } from './conversationViews';
import { DeletionMarks } from './deletionMarks';
import { DisplayNames } from './displayNames';
import { HistoryLoader } from './historyLoader';
import { MessageIndex } from './messageIndex';
import { NativeMirror } from './nativeMirror';
import { ReactionTable } from './reactions';
import { decryptedBodyKey, isGroupKey } from './records';
import { DeliveryStatuses } from './statuses';
import { MAX_DELETED_IDS, type ChatMessage, type StoreTimers } from './types';

export interface MessageStoreDeps {
  call: NativeInvoke;
  /** Wall clock in ms. */
  now?: () => number;
  timers?: StoreTimers;
  /** Runs a callback once the current work is done (eviction passes). */
  scheduleIdle?: (callback: () => void) => void;
  /** Whether a recipient id names a group held locally (its messages are also filed under the group). */
  isKnownGroup?: (id: string) => boolean;
  /** The keys that open sealed bodies; without them only texts opened elsewhere are shown. */
  bodyKeys?: BodyKeys;
  /**
   * Which id each peer id stands for now (identity rotations): conversations
   * are filed by those ids. Observed when it is a store: every change files
   * the conversations again.
   */
  aliases?: PeerAliasLookup & { subscribe?(callback: () => void): () => void };
  /** Cryptographic random bytes; null when the platform has none. */
  randomBytes?: ((count: number) => Uint8Array) | null;
  count?: (name: CounterName) => void;
  log?: CategoryLogger;
  /** A write of a message, status or reaction landed in the native store. */
  onStored?: () => void;
}

export type ChangeKind = 'messages' | 'reactions' | 'unread';

/** The pieces of one message store, shared by the sections that change them. */
export interface StoreParts {
  readonly index: MessageIndex;
  readonly views: ConversationViews;
  readonly statuses: DeliveryStatuses;
  readonly reactions: ReactionTable;
  readonly names: DisplayNames;
  readonly mirror: NativeMirror;
  readonly history: HistoryLoader;
  readonly bodies: SealedBodies;
  /** Ids of deleted messages: never added again. */
  readonly deleted: BoundedIdSet;
  /** Where deleted messages stood in their conversations. */
  readonly marks: DeletionMarks;
  readonly call: NativeInvoke;
  readonly now: () => number;
  readonly timers: StoreTimers;
  readonly count: (name: CounterName) => void;
  readonly db: CategoryLogger;
  /** Raises a change counter without telling anyone (a change told with another kind). */
  bump(kind: ChangeKind): void;
  /** Raises a change counter and tells the screens: the conversations marked, then every observer of the store. */
  changed(kind: ChangeKind): void;
  /** Tells of a change that only redraws (an opened text): the conversations marked, then every observer; no counter moves. */
  redrawn(): void;
  /** Replaces the unread counts (the caller raises the counter). */
  setUnread(next: ReadonlyMap<string, number>): void;
  unread(): ReadonlyMap<string, number>;
}

/** What the store itself does for its parts. */
export interface StoreHooks {
  bump(kind: ChangeKind): void;
  changed(kind: ChangeKind): void;
  redrawn(): void;
  setUnread(next: ReadonlyMap<string, number>): void;
  unread(): ReadonlyMap<string, number>;
  markFailed(id: string): void;
  holdRows(messages: readonly ChatMessage[], statuses: readonly number[]): void;
  bodiesOpened(opened: readonly OpenedBody[]): void;
  /** A sealed arrival whose screens are not told yet: the intake keeps its text and tells them once. */
  isArriving(id: string): boolean;
}

const defaultTimers: StoreTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Builds the parts of a store over its platform pieces. */
export function assembleParts(deps: MessageStoreDeps, hooks: StoreHooks): StoreParts {
  const { call } = deps;
  const now = deps.now ?? Date.now;
  const timers = deps.timers ?? defaultTimers;
  const count = deps.count ?? incrementCounter;
  const db = deps.log ?? log.db;
  const isKnownGroup = deps.isKnownGroup ?? (() => false);
  const views: ConversationViews = new ConversationViews(
    (key) => index.conversation(key),
    (key) => marks.of(key),
  );
  const marks = new DeletionMarks({
    call,
    log: db,
    changed: (keys) => views.drawnChanged(keys),
    currentKey: (key) => (isGroupKey(key) ? key : index.directKey(...(key.split(':') as [string, string]))),
  });
  const index = new MessageIndex(views, isKnownGroup, deps.aliases ?? NO_ALIASES);
  const deleted = new BoundedIdSet(MAX_DELETED_IDS);
  const onInsertFailed = (id: string) => {
    if (index.has(id)) hooks.markFailed(id);
  };
  const history = new HistoryLoader({
    call,
    log: db,
    deleted,
    size: () => index.size,
    isHeld: (id) => index.has(id),
    held: () => index.all,
    now,
    holdRows: hooks.holdRows,
    announce: () => hooks.changed('messages'),
    directKey: (a, b) => index.directKey(a, b),
  });
  const bodies = new SealedBodies({
    call,
    keys: deps.bodyKeys ?? NO_KEYS,
    isGroup: isKnownGroup,
    isCurrent: (message) => {
      if (hooks.isArriving(message.id)) return false;
      const held = index.get(message.id);
      return held !== undefined && decryptedBodyKey(held) === decryptedBodyKey(message);
    },
    onOpened: hooks.bodiesOpened,
  });
  return {
    index,
    views,
    statuses: new DeliveryStatuses(),
    reactions: new ReactionTable(),
    names: new DisplayNames(() => index.all),
    mirror: new NativeMirror({ call, timers, count, log: db, onInsertFailed, onStored: deps.onStored }),
    history,
    bodies,
    deleted,
    marks,
    call,
    now,
    timers,
    count,
    db,
    bump: hooks.bump,
    changed: hooks.changed,
    redrawn: hooks.redrawn,
    setUnread: hooks.setUnread,
    unread: hooks.unread,
  };
}
