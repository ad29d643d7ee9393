import { errorText } from '../services/commands';
import { createEventStore, type EventStore, type ReadableStore } from '../services/eventStore';
import { log, type CategoryLogger } from '../services/logger';
import { incrementCounter, type CounterName } from '../services/usageCounters';

/** Calls a native command; resolves with its JSON value, rejects with its error text. */
export type NativeCall = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** One message: the same record on the wire, in memory and in the native message commands. */
export interface ChatMessage {
  id: string;
  senderPeerId: string;
  senderName: string;
  /** The other party of a direct message, or the group id of a group message. */
  recipientPeerId: string;
  /** The text, or its sealed form as hexadecimal when `encrypted` is true. */
  body: string;
  timestamp: number;
  encrypted: boolean;
  /** "text", or "file-offer" for the record of a file offer. */
  messageType: string;
  replyTo?: string;
  /** Wall-clock ms after which the message is deleted; absent or 0 means never. */
  expiresAt?: number;
  edited?: boolean;
  editedAt?: number;
}

/** A message record as the native store returns it. */
export interface ChatMessageRow extends ChatMessage {
  /** 0 stored only, 1 sent, 2 delivered, 3 read. */
  deliveryStatus?: number;
}

/** A record as it arrives (wire or native store): `encrypted` and `messageType` may be absent. */
export type MessageRecord = Omit<ChatMessage, 'encrypted' | 'messageType'> & {
  encrypted?: boolean;
  messageType?: string;
  deliveryStatus?: number;
};

export interface ReactionRow {
  messageId: string;
  emoji: string;
  peerId: string;
}

export interface SearchResult {
  messageId: string;
  snippet: string;
  senderName: string;
  timestamp: number;
}

export type MessageStatus = 'failed' | 'read' | 'delivered' | 'sent' | 'queued';

/** emoji → ids of the peers that put it on the message, in the order they did. */
export type MessageReactions = ReadonlyMap<string, readonly string[]>;

export interface StoreTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface MessageStoreDeps {
  call: NativeCall;
  /** Wall clock in ms. */
  now?: () => number;
  timers?: StoreTimers;
  /** Runs a callback once the current work is done (eviction passes). */
  scheduleIdle?: (callback: () => void) => void;
  /** Whether a recipient id names a group held locally (its messages are also filed under the group). */
  isKnownGroup?: (id: string) => boolean;
  /** Cryptographic random bytes; null when the platform has none. */
  randomBytes?: ((count: number) => Uint8Array) | null;
  count?: (name: CounterName) => void;
  log?: CategoryLogger;
}

/** What `useStore(store, selector)` observes: replaced as a whole whenever the store changes. */
export interface MessageStoreState {
  /** Raised by every change of messages and statuses. */
  readonly messageVersion: number;
  /** Raised by every change of reactions. */
  readonly reactionVersion: number;
  /** Raised by every change of the unread counts. */
  readonly unreadVersion: number;
  /** conversation id (peer id or group id) → unread received messages. */
  readonly unread: ReadonlyMap<string, number>;
}

export const MAX_HELD_MESSAGES = 50_000;
export const EVICTION_BATCH = 5_000;
/** The start-up load reads the newest messages first: this many, then older pages of `LOAD_PAGE` in the background. */
export const FIRST_LOAD_PAGE = 1_000;
export const LOAD_PAGE = 5_000;
export const MAX_DELETED_IDS = 50_000;
export const MAX_SENT_IDS = 10_000;
export const MAX_DECRYPTED_BODIES = 5_000;
export const PERSIST_ATTEMPTS = 3;
export const EXPIRY_SWEEP_MS = 10_000;
export const FILE_OFFER = 'file-offer';
/** Longest a sealed arrival stays unannounced while its text is being opened; then screens draw it as stored. */
export const ARRIVAL_HOLD_MS = 150;

const STATUS_SENT = 1;
const STATUS_DELIVERED = 2;
const STATUS_READ = 3;

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

function browserRandom(): ((count: number) => Uint8Array) | null {
  const source = globalThis.crypto;
  if (!source || typeof source.getRandomValues !== 'function') return null;
  return (count) => source.getRandomValues(new Uint8Array(count));
}

/** A new ULID: 10 characters of wall-clock ms, 16 random characters (one random byte each). */
export function newUlid(now: number, randomBytes: ((count: number) => Uint8Array) | null = browserRandom()): string {
  if (!randomBytes) throw new Error('Failed to find a reliable PRNG');
  let time = '';
  let rest = Math.max(0, Math.floor(now));
  for (let i = 0; i < 10; i += 1) {
    time = CROCKFORD[rest % 32] + time;
    rest = Math.floor(rest / 32);
  }
  const bytes = randomBytes(16);
  let random = '';
  for (let i = 0; i < 16; i += 1) random += CROCKFORD[Math.floor((bytes[i] ?? 0) / 8)];
  return time + random;
}

/** The ms time written in a ULID's first 10 characters, or NaN when they are not Crockford base-32. */
export function ulidTime(id: string): number {
  if (id.length < 10) return NaN;
  let time = 0;
  for (let i = 0; i < 10; i += 1) {
    const digit = CROCKFORD.indexOf(id[i]!.toUpperCase());
    if (digit < 0) return NaN;
    time = time * 32 + digit;
  }
  return time;
}

/** The key of the direct conversation between two peers. */
export function conversationKey(a: string, b: string): string {
  return a < b ? `${a}:${b}` : `${b}:${a}`;
}

export function groupKey(groupId: string): string {
  return `group:${groupId}`;
}

/** Index of the first element whose id is not below `id`. */
function lowerBound(list: readonly ChatMessage[], id: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid]!.id < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function insertSorted(list: ChatMessage[], message: ChatMessage): void {
  const last = list[list.length - 1];
  if (last === undefined || last.id < message.id) list.push(message);
  else list.splice(lowerBound(list, message.id), 0, message);
}

function removeSorted(list: ChatMessage[], id: string): boolean {
  const at = lowerBound(list, id);
  if (list[at]?.id !== id) return false;
  list.splice(at, 1);
  return true;
}

/**
 * `list` and `added` (both in id order, no id in both) as one list in id
 * order; `list` itself when `added` is empty. Appending or prepending a whole
 * page costs one copy, not a search and a shift per message.
 */
function mergeSorted(list: ChatMessage[], added: readonly ChatMessage[]): ChatMessage[] {
  if (added.length === 0) return list;
  if (list.length === 0 || list[list.length - 1]!.id < added[0]!.id) {
    for (const message of added) list.push(message);
    return list;
  }
  if (added[added.length - 1]!.id < list[0]!.id) return added.concat(list);
  const merged: ChatMessage[] = new Array<ChatMessage>(list.length + added.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < list.length && j < added.length) merged[k++] = list[i]!.id < added[j]!.id ? list[i++]! : added[j++]!;
  while (i < list.length) merged[k++] = list[i++]!;
  while (j < added.length) merged[k++] = added[j++]!;
  return merged;
}

function replaceSorted(list: ChatMessage[], message: ChatMessage): void {
  const at = lowerBound(list, message.id);
  if (list[at]?.id === message.id) list[at] = message;
}

/**
 * A map that keeps at most `bound` entries, dropping the oldest-inserted.
 * (Dropping through a `Map`'s own iterator is slow once many entries were
 * deleted from its front, so the order lives in a queue with a head index.)
 */
export class BoundedMap<V> {
  private readonly entries = new Map<string, { value: V; seq: number }>();
  private queue: Array<{ key: string; seq: number }> = [];
  private head = 0;
  private seq = 0;

  constructor(private readonly bound: number) {}

  get size(): number {
    return this.entries.size;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  get(key: string): V | undefined {
    return this.entries.get(key)?.value;
  }

  /** Sets a value; a key already present keeps its place in the order. */
  set(key: string, value: V): void {
    const entry = this.entries.get(key);
    if (entry) {
      entry.value = value;
      return;
    }
    this.seq += 1;
    this.entries.set(key, { value, seq: this.seq });
    this.queue.push({ key, seq: this.seq });
    while (this.entries.size > this.bound) this.dropOldest();
  }

  delete(key: string): boolean {
    return this.entries.delete(key);
  }

  clear(): void {
    this.entries.clear();
    this.queue = [];
    this.head = 0;
  }

  keys(): IterableIterator<string> {
    return this.entries.keys();
  }

  private dropOldest(): void {
    while (this.head < this.queue.length) {
      const { key, seq } = this.queue[this.head]!;
      this.head += 1;
      if (this.entries.get(key)?.seq === seq) {
        this.entries.delete(key);
        break;
      }
    }
    if (this.head > 1_024 && this.head * 2 > this.queue.length) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
  }
}

/** An insertion-ordered id set that keeps at most `bound` ids, oldest out. */
export class BoundedIdSet {
  private readonly ids = new Map<string, number>();
  private queueIds: string[] = [];
  private queueSeqs: number[] = [];
  private head = 0;
  private seq = 0;

  constructor(private readonly bound: number) {}

  get size(): number {
    return this.ids.size;
  }

  has(id: string): boolean {
    return this.ids.has(id);
  }

  /** Adds an id; one already present keeps its place. */
  add(id: string): void {
    if (this.ids.has(id)) return;
    this.seq += 1;
    this.ids.set(id, this.seq);
    this.queueIds.push(id);
    this.queueSeqs.push(this.seq);
    while (this.ids.size > this.bound) this.dropOldest();
  }

  delete(id: string): boolean {
    return this.ids.delete(id);
  }

  clear(): void {
    this.ids.clear();
    this.queueIds = [];
    this.queueSeqs = [];
    this.head = 0;
  }

  private dropOldest(): void {
    while (this.head < this.queueIds.length) {
      const id = this.queueIds[this.head]!;
      const seq = this.queueSeqs[this.head]!;
      this.head += 1;
      if (this.ids.get(id) === seq) {
        this.ids.delete(id);
        break;
      }
    }
    if (this.head > 1_024 && this.head * 2 > this.queueIds.length) {
      this.queueIds = this.queueIds.slice(this.head);
      this.queueSeqs = this.queueSeqs.slice(this.head);
      this.head = 0;
    }
  }
}

function integerOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : fallback;
}

/** The in-memory record of a message: the fields of `ChatMessage`, without the native store's status. */
function toMessage(record: MessageRecord): ChatMessage {
  const message: ChatMessage = {
    id: record.id,
    senderPeerId: record.senderPeerId,
    senderName: record.senderName,
    recipientPeerId: record.recipientPeerId,
    body: record.body,
    timestamp: record.timestamp,
    encrypted: record.encrypted === true,
    messageType: typeof record.messageType === 'string' && record.messageType !== '' ? record.messageType : 'text',
  };
  if (typeof record.replyTo === 'string' && record.replyTo !== '') message.replyTo = record.replyTo;
  if (typeof record.expiresAt === 'number' && record.expiresAt > 0) message.expiresAt = record.expiresAt;
  if (record.edited === true) message.edited = true;
  if (typeof record.editedAt === 'number' && record.editedAt > 0) message.editedAt = record.editedAt;
  return message;
}

/** The record `db_add_message` takes; its numbers must be integers. */
function toPayload(message: ChatMessage): Record<string, unknown> {
  const payload: Record<string, unknown> = {
    id: message.id,
    senderPeerId: message.senderPeerId,
    senderName: message.senderName,
    recipientPeerId: message.recipientPeerId,
    body: message.body,
    timestamp: integerOr(message.timestamp, 0),
    encrypted: message.encrypted === true,
    messageType: message.messageType,
  };
  if (message.replyTo !== undefined) payload.replyTo = message.replyTo;
  if (message.expiresAt !== undefined) payload.expiresAt = integerOr(message.expiresAt, 0);
  return payload;
}

/** The key under which the opened text of a message is cached: it changes with each edit. */
export function decryptedBodyKey(message: ChatMessage): string {
  return message.edited && message.editedAt ? `${message.id}:${message.editedAt}` : message.id;
}

/**
 * The front end's working copy of the message history: messages in id order
 * and by conversation, statuses of the user's own messages, reactions,
 * unread counts and opened sealed bodies. Every change is made in memory at
 * once and mirrored to the native store in the background; a failure to
 * persist is logged, not undone.
 *
 * Screens observe it through `subscribe`/`getSnapshot` and read
 * conversations with `getConversation`, which hands out the same frozen list
 * until that conversation changes.
 */
export class MessageStore implements ReadableStore<MessageStoreState> {
  private list: ChatMessage[] = [];
  private readonly byId = new Map<string, ChatMessage>();
  private readonly conversations = new Map<string, ChatMessage[]>();
  /** Conversation keys a held message is filed under (the group key is fixed when the message is added). */
  private readonly filedUnder = new Map<string, readonly string[]>();
  /** sender → recipient → the keys their messages are filed under. */
  private readonly keyCache = new Map<string, Map<string, { direct: readonly string[]; withGroup: readonly string[] }>>();
  private readonly deleted = new BoundedIdSet(MAX_DELETED_IDS);
  private readonly sent = new BoundedIdSet(MAX_SENT_IDS);
  private readonly delivered = new Set<string>();
  private readonly read = new Set<string>();
  private readonly failed = new Set<string>();
  private readonly reactions = new Map<string, Map<string, Set<string>>>();
  private readonly reactionViews = new Map<string, MessageReactions>();
  private unreadMap: ReadonlyMap<string, number> = new Map();
  private readonly decrypted = new BoundedMap<string>(MAX_DECRYPTED_BODIES);
  private readonly displayNames = new Map<string, string>();
  /** sender → its newest held message that carries a name. */
  private readonly namedBy = new Map<string, ChatMessage>();
  /** Senders whose newest named message left memory: looked up again when asked. */
  private readonly namesStale = new Set<string>();
  private readonly viewCache = new Map<string, readonly ChatMessage[]>();
  /** Ids whose insert has not landed yet → native writes about them that wait for it. */
  private readonly pendingInserts = new Map<string, Array<() => void>>();
  private evictionPending = false;
  /** The older pages of the start-up load, while they are being read; null once done. */
  private olderLoad: Promise<void> | null = null;
  /** Where the older pages start, from the start-up load until `whenLoaded` starts reading them. */
  private olderFrom: { read: number; oldest: string; generation: number } | null = null;
  /** Raised by "Delete all messages": pages of an earlier load are not taken any more. */
  private loadGeneration = 0;
  /** Direct conversations deleted while the older pages load: their rows in later pages are not taken. */
  private readonly droppedWhileLoading = new Set<string>();
  private sweepStarted = false;
  private messageCounter = 0;
  private reactionCounter = 0;
  private unreadCounter = 0;
  private state: MessageStoreState;
  private readonly events: EventStore = createEventStore();

  private readonly call: NativeCall;
  private readonly now: () => number;
  private readonly timers: StoreTimers;
  /** Sealed arrivals being opened before screens are told of them. */
  private readonly opening = new Set<string>();
  private readonly scheduleIdle: (callback: () => void) => void;
  private readonly isKnownGroup: (id: string) => boolean;
  private readonly randomBytes: ((count: number) => Uint8Array) | null;
  private readonly count: (name: CounterName) => void;
  private readonly db: CategoryLogger;

  constructor(deps: MessageStoreDeps) {
    this.call = deps.call;
    this.now = deps.now ?? Date.now;
    this.timers = deps.timers ?? {
      setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
    this.scheduleIdle = deps.scheduleIdle ?? defaultIdle;
    this.isKnownGroup = deps.isKnownGroup ?? (() => false);
    this.randomBytes = deps.randomBytes === undefined ? browserRandom() : deps.randomBytes;
    this.count = deps.count ?? incrementCounter;
    this.db = deps.log ?? log.db;
    this.state = this.makeState();
  }

  // ---- observation -------------------------------------------------------

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): MessageStoreState => this.state;
  readonly getVersion = (): number => this.events.getVersion();

  get messageVersion(): number {
    return this.messageCounter;
  }

  get reactionVersion(): number {
    return this.reactionCounter;
  }

  get unreadVersion(): number {
    return this.unreadCounter;
  }

  get unreadCounts(): ReadonlyMap<string, number> {
    return this.unreadMap;
  }

  /** Number of messages held in memory. */
  get size(): number {
    return this.list.length;
  }

  private makeState(): MessageStoreState {
    return Object.freeze({
      messageVersion: this.messageCounter,
      reactionVersion: this.reactionCounter,
      unreadVersion: this.unreadCounter,
      unread: this.unreadMap,
    });
  }

  private changed(kind: 'messages' | 'reactions' | 'unread'): void {
    if (kind === 'messages') this.messageCounter += 1;
    else if (kind === 'reactions') this.reactionCounter += 1;
    else this.unreadCounter += 1;
    this.state = this.makeState();
    this.events.notify();
  }

  private invalidate(keys: readonly string[] | undefined): void {
    if (keys) for (const key of keys) this.viewCache.delete(key);
  }

  // ---- making and adding -------------------------------------------------

  newMessage(fields: {
    senderPeerId: string;
    senderName: string;
    recipientPeerId: string;
    body: string;
    encrypted?: boolean;
    messageType?: string;
    replyTo?: string;
    expiresAt?: number;
  }): ChatMessage {
    const now = this.now();
    const message: ChatMessage = {
      id: newUlid(now, this.randomBytes),
      senderPeerId: fields.senderPeerId,
      senderName: fields.senderName,
      recipientPeerId: fields.recipientPeerId,
      body: fields.body,
      timestamp: now,
      encrypted: fields.encrypted ?? false,
      messageType: fields.messageType ?? 'text',
    };
    if (fields.replyTo) message.replyTo = fields.replyTo;
    if (fields.expiresAt) message.expiresAt = fields.expiresAt;
    return message;
  }

  /** The record of a file offer: its body is the JSON text of the offer. */
  newFileOfferMessage(fields: {
    senderPeerId: string;
    senderName: string;
    recipientPeerId: string;
    fileId: string;
    fileName: string;
    fileSize: number;
  }): ChatMessage {
    return this.newMessage({
      senderPeerId: fields.senderPeerId,
      senderName: fields.senderName,
      recipientPeerId: fields.recipientPeerId,
      body: JSON.stringify({ fileId: fields.fileId, fileName: fields.fileName, fileSize: fields.fileSize }),
      encrypted: false,
      messageType: FILE_OFFER,
    });
  }

  /** True when the message was new and is now held and being stored; false when its id is held or deleted. */
  addMessage(record: MessageRecord): boolean {
    const message = this.admit(record);
    if (!message) return false;
    this.changed('messages');
    this.persistNew(message);
    if (!message.encrypted && message.messageType === 'text') {
      this.index(message, message.body);
    }
    return true;
  }

  /**
   * Adds a sealed message whose text is being opened. It is held and stored
   * at once (receipts, edits and deletions that follow find it), but screens
   * are told only when `opened` settles, or after ARRIVAL_HOLD_MS: the
   * message is drawn once, with its text, and nothing is drawn while the
   * text is on its way. `announced` runs once they are told. False, and
   * nothing runs, when the id is held or deleted.
   */
  addOpening(record: MessageRecord, opened: Promise<string>, announced?: () => void): boolean {
    const message = this.admit(record);
    if (!message) return false;
    this.opening.add(message.id);
    // Writes about it wait for its insert from now on; the insert itself is sent in the task
    // after the screens are told, so that it does not compete with the opening and the drawing.
    this.holdInsert(message.id);
    let done = false;
    const announce = () => {
      if (done) return;
      done = true;
      this.timers.clearTimeout(timer);
      this.opening.delete(message.id);
      this.timers.setTimeout(() => this.startInsert(message), 0);
      this.changed('messages');
      announced?.();
    };
    const timer = this.timers.setTimeout(announce, ARRIVAL_HOLD_MS);
    opened.then(
      (text) => {
        // Deleted, edited or evicted meanwhile: this text is not kept.
        if (this.byId.get(message.id) !== message) return announce();
        const fresh = this.keepOpened(message, text);
        // Announced already (the hold ran out): screens are told again, to draw the text.
        if (done) this.changed('messages');
        else announce();
        if (fresh) this.indexSoon(message, text);
      },
      () => announce(),
    );
    return true;
  }

  /** A sealed arrival whose text is still being opened (screens have not been told of it yet). */
  isOpening(id: string): boolean {
    return this.opening.has(id);
  }

  /** Holds a new message; null when its id is held (counted as a duplicate) or deleted. */
  private admit(record: MessageRecord): ChatMessage | null {
    if (this.byId.has(record.id)) {
      this.count('messages.duplicate');
      return null;
    }
    if (this.deleted.has(record.id)) return null;
    const message = toMessage(record);
    this.hold(message);
    this.count('messages.received');
    return message;
  }

  /** The keys a message is filed under; the arrays are shared between the messages of one pair. */
  private keysFor(sender: string, recipient: string): readonly string[] {
    let byRecipient = this.keyCache.get(sender);
    if (!byRecipient) {
      byRecipient = new Map();
      this.keyCache.set(sender, byRecipient);
    }
    let cached = byRecipient.get(recipient);
    if (!cached) {
      const direct = conversationKey(sender, recipient);
      cached = { direct: Object.freeze([direct]), withGroup: Object.freeze([direct, groupKey(recipient)]) };
      byRecipient.set(recipient, cached);
    }
    return this.isKnownGroup(recipient) ? cached.withGroup : cached.direct;
  }

  private hold(message: ChatMessage): void {
    this.byId.set(message.id, message);
    this.noteName(message);
    insertSorted(this.list, message);
    const keys = this.keysFor(message.senderPeerId, message.recipientPeerId);
    this.filedUnder.set(message.id, keys);
    for (const key of keys) {
      let conversation = this.conversations.get(key);
      if (!conversation) {
        conversation = [];
        this.conversations.set(key, conversation);
      }
      insertSorted(conversation, message);
    }
    this.invalidate(keys);
    this.scheduleEviction();
  }

  /** Holds messages in id order, none held yet: each list is merged once, not searched per message. */
  private holdAll(messages: readonly ChatMessage[]): void {
    const byKey = new Map<string, ChatMessage[]>();
    for (const message of messages) {
      this.byId.set(message.id, message);
      this.noteName(message);
      const keys = this.keysFor(message.senderPeerId, message.recipientPeerId);
      this.filedUnder.set(message.id, keys);
      for (const key of keys) {
        let filed = byKey.get(key);
        if (!filed) byKey.set(key, (filed = []));
        filed.push(message);
      }
    }
    this.list = mergeSorted(this.list, messages);
    for (const [key, filed] of byKey) {
      this.conversations.set(key, mergeSorted(this.conversations.get(key) ?? [], filed));
      this.viewCache.delete(key);
    }
  }

  private noteName(message: ChatMessage): void {
    if (!message.senderName) return;
    const newest = this.namedBy.get(message.senderPeerId);
    if (!newest || newest.id < message.id) this.namedBy.set(message.senderPeerId, message);
  }

  /** A held message leaves memory: when it was its sender's newest named one, that is looked up again. */
  private dropName(message: ChatMessage): void {
    if (this.namedBy.get(message.senderPeerId)?.id !== message.id) return;
    this.namedBy.delete(message.senderPeerId);
    this.namesStale.add(message.senderPeerId);
  }

  private persistNew(message: ChatMessage): void {
    this.holdInsert(message.id);
    this.startInsert(message);
  }

  /** From now on, native writes about the message wait for its insert. */
  private holdInsert(id: string): void {
    this.pendingInserts.set(id, []);
  }

  private startInsert(message: ChatMessage): void {
    const attempt = (n: number): void => {
      this.call('db_add_message', { message: toPayload(message) }).then(
        () => this.insertSettled(message.id),
        (reason: unknown) => {
          if (n < PERSIST_ATTEMPTS) {
            this.db.warn(`persist failed (attempt ${n}/${PERSIST_ATTEMPTS}), retrying:`, errorText(reason));
            this.timers.setTimeout(() => attempt(n + 1), n * 1_000);
            return;
          }
          this.db.error(`failed to persist message after ${PERSIST_ATTEMPTS} attempts:`, errorText(reason));
          this.count('messages.persist_failed');
          if (this.byId.has(message.id)) this.markFailed(message.id);
          this.insertSettled(message.id);
        },
      );
    };
    attempt(1);
  }

  /** Native writes about a message wait until its insert has landed (or finally failed). */
  private afterInsert(id: string, write: () => void): void {
    const waiting = this.pendingInserts.get(id);
    if (waiting) waiting.push(write);
    else write();
  }

  private insertSettled(id: string): void {
    const waiting = this.pendingInserts.get(id);
    this.pendingInserts.delete(id);
    for (const write of waiting ?? []) write();
  }

  /**
   * Indexes an opened text in a later task: the search index can wait, the drawing of the
   * text not. An edit or deletion in between replaces the held message and indexes its own text.
   */
  private indexSoon(message: ChatMessage, plaintext: string): void {
    const key = decryptedBodyKey(message);
    this.timers.setTimeout(() => {
      const held = this.byId.get(message.id);
      if (held && decryptedBodyKey(held) === key) this.index(held, plaintext);
    }, 0);
  }

  private index(message: ChatMessage, plaintext: string): void {
    this.call('db_index_message', {
      message: {
        messageId: message.id,
        plaintextBody: plaintext,
        senderName: message.senderName ?? '',
        timestamp: integerOr(message.timestamp, 0),
      },
    }).catch((reason: unknown) => this.db.warn('failed to index message for search:', errorText(reason)));
  }

  // ---- eviction ----------------------------------------------------------

  private scheduleEviction(): void {
    if (this.list.length <= MAX_HELD_MESSAGES || this.evictionPending) return;
    this.evictionPending = true;
    this.scheduleIdle(() => this.evict());
  }

  /** One idle pass: drops at most 5 000 of the oldest messages; another pass follows while the list is too long. */
  private evict(): void {
    this.evictionPending = false;
    const n = Math.min(EVICTION_BATCH, this.list.length - MAX_HELD_MESSAGES);
    if (n <= 0) return;
    const gone = this.list.splice(0, n);
    const perKey = new Map<string, number>();
    for (const message of gone) {
      this.byId.delete(message.id);
      this.dropName(message);
      for (const key of this.filedUnder.get(message.id) ?? []) perKey.set(key, (perKey.get(key) ?? 0) + 1);
      this.filedUnder.delete(message.id);
      this.sent.delete(message.id);
      this.delivered.delete(message.id);
      this.read.delete(message.id);
      this.failed.delete(message.id);
    }
    // The oldest messages of the whole list are the oldest of each of their conversations.
    for (const [key, removed] of perKey) {
      const conversation = this.conversations.get(key);
      if (!conversation) continue;
      conversation.splice(0, removed);
      if (conversation.length === 0) this.conversations.delete(key);
      this.viewCache.delete(key);
    }
    this.db.info(`evicted ${n} oldest messages from memory cache`);
    this.changed('messages');
    this.scheduleEviction();
  }

  // ---- statuses ----------------------------------------------------------

  markSent(id: string): void {
    this.sent.add(id);
    this.invalidate(this.filedUnder.get(id));
    this.changed('messages');
    this.afterInsert(id, () => {
      this.call('db_mark_delivered', { id, status: STATUS_SENT }).catch((reason: unknown) =>
        this.db.warn('failed to persist delivery status:', errorText(reason)),
      );
    });
  }

  /** Marks held ids delivered in memory; every given id is written to the native store. */
  markDelivered(ids: readonly string[]): void {
    this.applyReceipt(ids, STATUS_DELIVERED);
  }

  /** Marks held ids read in memory; every given id is written to the native store. */
  markRead(ids: readonly string[]): void {
    this.applyReceipt(ids, STATUS_READ);
  }

  private applyReceipt(ids: readonly string[], status: number): void {
    const target = status === STATUS_READ ? this.read : this.delivered;
    const lower = status === STATUS_READ ? this.delivered : this.sent;
    const toWrite: string[] = [];
    let changedInMemory = false;
    for (const id of new Set(ids)) {
      if (this.byId.has(id)) {
        if (target.has(id)) continue;
        target.add(id);
        if (lower === this.sent) this.sent.add(id);
        else lower.add(id);
        this.invalidate(this.filedUnder.get(id));
        changedInMemory = true;
      }
      toWrite.push(id);
    }
    if (changedInMemory) this.changed('messages');
    if (toWrite.length === 0) return;
    const warning = status === STATUS_READ ? 'failed to persist read status:' : 'failed to persist delivered status:';
    const write = (batch: string[]) =>
      this.call('db_mark_delivered_batch', { ids: batch, status }).catch((reason: unknown) =>
        this.db.warn(warning, errorText(reason)),
      );
    const now = toWrite.filter((id) => !this.pendingInserts.has(id));
    if (now.length > 0) void write(now);
    for (const id of toWrite) {
      if (this.pendingInserts.has(id)) this.afterInsert(id, () => void write([id]));
    }
  }

  markFailed(id: string): void {
    if (this.failed.has(id)) return;
    this.failed.add(id);
    this.invalidate(this.filedUnder.get(id));
    this.changed('messages');
  }

  clearFailed(id: string): void {
    if (!this.failed.delete(id)) return;
    this.invalidate(this.filedUnder.get(id));
    this.changed('messages');
  }

  /** The status shown for the local user's own messages; null for others' messages and unsent notes to self. */
  messageStatus(message: ChatMessage, localPeerId: string): MessageStatus | null {
    if (message.senderPeerId !== localPeerId) return null;
    if (message.recipientPeerId === localPeerId && !this.sent.has(message.id)) return null;
    if (this.failed.has(message.id)) return 'failed';
    if (this.read.has(message.id)) return 'read';
    if (this.delivered.has(message.id)) return 'delivered';
    if (this.sent.has(message.id)) return 'sent';
    return 'queued';
  }

  isDelivered(id: string): boolean {
    return this.delivered.has(id);
  }

  isSent(id: string): boolean {
    return this.sent.has(id);
  }

  /** In id order: the local user's messages to the peer neither sent nor failed, file offers excepted. */
  queuedMessages(localPeerId: string, peerId: string): ChatMessage[] {
    const conversation = this.conversations.get(conversationKey(localPeerId, peerId)) ?? [];
    return conversation.filter(
      (m) =>
        m.senderPeerId === localPeerId &&
        m.recipientPeerId === peerId &&
        m.messageType !== FILE_OFFER &&
        !this.sent.has(m.id) &&
        !this.failed.has(m.id),
    );
  }

  // ---- edits and deletions -------------------------------------------------

  getMessage(id: string): ChatMessage | undefined {
    return this.byId.get(id);
  }

  has(id: string): boolean {
    return this.byId.has(id);
  }

  isDeleted(id: string): boolean {
    return this.deleted.has(id);
  }

  /** False when the id is not held. */
  editMessage(id: string, body: string, encrypted: boolean): boolean {
    const held = this.byId.get(id);
    if (!held) return false;
    const editedAt = this.now();
    const message: ChatMessage = { ...held, body, encrypted, edited: true, editedAt };
    this.replace(message);
    this.changed('messages');
    this.afterInsert(id, () => {
      this.call('db_edit_message', { id, newBody: body, encrypted, editedAt: integerOr(editedAt, 0) }).catch(
        (reason: unknown) => this.db.error('failed to persist message edit:', errorText(reason)),
      );
    });
    return true;
  }

  private replace(message: ChatMessage): void {
    this.byId.set(message.id, message);
    replaceSorted(this.list, message);
    const keys = this.filedUnder.get(message.id) ?? [];
    for (const key of keys) {
      const conversation = this.conversations.get(key);
      if (conversation) replaceSorted(conversation, message);
    }
    this.invalidate(keys);
  }

  /** Removes a held message from every structure; the caller records the deletion. */
  private forget(id: string): ChatMessage | undefined {
    const message = this.byId.get(id);
    if (!message) return undefined;
    this.byId.delete(id);
    this.dropName(message);
    removeSorted(this.list, id);
    const keys = this.filedUnder.get(id) ?? [];
    for (const key of keys) {
      const conversation = this.conversations.get(key);
      if (!conversation) continue;
      removeSorted(conversation, id);
      if (conversation.length === 0) this.conversations.delete(key);
    }
    this.invalidate(keys);
    this.filedUnder.delete(id);
    this.decrypted.delete(decryptedBodyKey(message));
    this.decrypted.delete(id);
    if (this.reactions.delete(id)) {
      this.reactionViews.delete(id);
      this.reactionCounter += 1;
    }
    this.sent.delete(id);
    this.delivered.delete(id);
    this.read.delete(id);
    this.failed.delete(id);
    return message;
  }

  /** False when the id is not held (an unknown id is not recorded as deleted). */
  deleteMessage(id: string): boolean {
    if (!this.forget(id)) return false;
    this.deleted.add(id);
    this.changed('messages');
    this.afterInsert(id, () => {
      this.call('db_delete_single_message', { id }).catch((reason: unknown) =>
        this.db.error('failed to persist message deletion:', errorText(reason)),
      );
    });
    return true;
  }

  async deleteConversation(localPeerId: string, peerId: string): Promise<void> {
    // Older pages still to come may hold more of it: those rows are not taken.
    if (this.loadingOlder) this.droppedWhileLoading.add(conversationKey(localPeerId, peerId));
    const conversation = this.conversations.get(conversationKey(localPeerId, peerId)) ?? [];
    const ids = conversation
      .filter(
        (m) =>
          (m.senderPeerId === localPeerId && m.recipientPeerId === peerId) ||
          (m.senderPeerId === peerId && m.recipientPeerId === localPeerId),
      )
      .map((m) => m.id);
    for (const id of ids) {
      this.forget(id);
      this.deleted.add(id);
    }
    if (ids.length > 0) this.changed('messages');
    const pending = ids.filter((id) => this.pendingInserts.has(id));
    await Promise.all(pending.map((id) => new Promise<void>((resolve) => this.afterInsert(id, resolve))));
    try {
      await this.call('db_delete_messages_for_peer', { peerId1: localPeerId, peerId2: peerId });
    } catch (reason) {
      this.db.error('failed to delete messages for peer:', errorText(reason));
    }
  }

  /**
   * "Delete all messages": empties memory and the message table. The ids
   * cleared are recorded as deleted and the tombstones are kept, so history
   * catch-up cannot bring the messages back.
   */
  async clearAllMessages(): Promise<void> {
    // Pages of the start-up load still to come are not taken.
    this.loadGeneration += 1;
    const ids = this.list.map((m) => m.id);
    this.list.length = 0;
    this.byId.clear();
    this.namedBy.clear();
    this.namesStale.clear();
    this.conversations.clear();
    this.filedUnder.clear();
    this.viewCache.clear();
    this.sent.clear();
    this.delivered.clear();
    this.read.clear();
    this.failed.clear();
    this.decrypted.clear();
    for (const id of ids) this.deleted.add(id);
    const hadReactions = this.reactions.size > 0;
    this.reactions.clear();
    this.reactionViews.clear();
    if (hadReactions) this.reactionCounter += 1;
    if (this.unreadMap.size > 0) {
      this.unreadMap = new Map();
      this.unreadCounter += 1;
    }
    this.changed('messages');
    const pending = [...this.pendingInserts.keys()];
    await Promise.all(pending.map((id) => new Promise<void>((resolve) => this.afterInsert(id, resolve))));
    try {
      await this.call('db_clear_messages');
    } catch (reason) {
      this.db.error('failed to clear messages from database:', errorText(reason));
      return;
    }
    // Messages trimmed from memory were tombstoned by the native store: hold their ids too.
    try {
      const stored = await this.call<string[]>('db_get_deleted_message_ids');
      // Only the ids not recorded yet: re-adding one the bound had dropped would push out another.
      const fresh = stored.filter((id) => typeof id === 'string' && !this.deleted.has(id));
      for (const id of fresh) this.deleted.add(id);
    } catch (reason) {
      this.db.warn('failed to load deleted message IDs:', errorText(reason));
    }
  }

  // ---- loading -----------------------------------------------------------

  /**
   * The start-up load: tombstones, the newest page of the history, reactions;
   * then the expiry sweep starts. Resolves once the newest messages are held;
   * `whenLoaded` then reads the older pages, newest first, until the store
   * holds `MAX_HELD_MESSAGES` or the history is read to its start. (The
   * session asks for them once the rest of its start-up is done, so that its
   * own few calls do not wait behind pages of history.)
   */
  async loadMessages(): Promise<void> {
    try {
      const pruned = await this.call<number>('db_prune_deleted_ids', { maxKeep: MAX_DELETED_IDS });
      if (typeof pruned === 'number' && pruned > 0) this.db.info(`pruned ${pruned} stale deleted message IDs`);
      const ids = await this.call<string[]>('db_get_deleted_message_ids');
      for (const id of ids) if (typeof id === 'string') this.deleted.add(id);
      this.db.info(`loaded ${ids.length} deleted message IDs`);
    } catch (reason) {
      this.db.warn('failed to load deleted message IDs:', errorText(reason));
    }

    const generation = this.loadGeneration;
    let first: ChatMessageRow[] | null = null;
    try {
      first = await this.call<ChatMessageRow[]>('db_get_all_messages', { limit: FIRST_LOAD_PAGE });
      if (this.takeRows(first) > 0) this.changed('messages');
    } catch (reason) {
      this.db.error('failed to load messages from SQLite:', errorText(reason));
    }
    if (first !== null) {
      if (first.length < FIRST_LOAD_PAGE) this.db.info(`loaded ${first.length} messages from SQLite`);
      else this.olderFrom = { read: first.length, oldest: first[0]!.id, generation };
    }

    await this.loadReactions();
    this.startExpirySweep();
  }

  /** Reads the older pages of the start-up load, if not started yet; resolves once they are read. */
  whenLoaded(): Promise<void> {
    const from = this.olderFrom;
    if (from) {
      this.olderFrom = null;
      this.olderLoad = this.loadOlderPages(from.read, from.oldest, from.generation).finally(() => (this.olderLoad = null));
    }
    return this.olderLoad ?? Promise.resolve();
  }

  /** Whether the start-up load has older pages to read or is reading them. */
  get loadingOlder(): boolean {
    return this.olderFrom !== null || this.olderLoad !== null;
  }

  /** Reads pages below `oldest` until the store is full or the history ends; logs the rows read in all. */
  private async loadOlderPages(read: number, oldest: string, generation: number): Promise<void> {
    try {
      while (generation === this.loadGeneration) {
        const limit = Math.min(LOAD_PAGE, MAX_HELD_MESSAGES - this.list.length);
        if (limit <= 0) break;
        const rows = await this.call<ChatMessageRow[]>('db_get_all_messages', { limit, beforeId: oldest });
        if (generation !== this.loadGeneration) break;
        read += rows.length;
        if (this.takeRows(rows, true) > 0) this.changed('messages');
        // A short page is the start of the history; a page not below the cursor would read it again.
        if (rows.length < limit || !(rows[0]!.id < oldest)) break;
        oldest = rows[0]!.id;
      }
      this.db.info(`loaded ${read} messages from SQLite`);
    } catch (reason) {
      this.db.error('failed to load messages from SQLite:', errorText(reason));
    } finally {
      this.droppedWhileLoading.clear();
    }
  }

  /**
   * Holds the rows that are neither held nor deleted, with their statuses;
   * returns how many. Older pages also leave out conversations deleted since
   * the load began.
   */
  private takeRows(rows: readonly ChatMessageRow[], olderPage = false): number {
    const taken: ChatMessage[] = [];
    let last = '';
    let ordered = true;
    for (const row of rows) {
      if (!row || typeof row.id !== 'string' || this.byId.has(row.id) || this.deleted.has(row.id)) continue;
      if (olderPage && this.droppedWhileLoading.has(conversationKey(row.senderPeerId, row.recipientPeerId))) {
        continue;
      }
      const message = toMessage(row);
      const status = integerOr(row.deliveryStatus, 0);
      if (status >= STATUS_SENT) this.sent.add(message.id);
      if (status >= STATUS_DELIVERED) this.delivered.add(message.id);
      if (status >= STATUS_READ) this.read.add(message.id);
      if (message.id <= last) ordered = false;
      last = message.id;
      taken.push(message);
    }
    if (taken.length === 0) return 0;
    if (!ordered) taken.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    this.holdAll(taken);
    this.scheduleEviction();
    return taken.length;
  }

  /**
   * Loads what the native store holds beyond the newest message in memory.
   * Ids dated in the future are passed over when choosing where to start, so
   * one far-future id cannot hide everything after it.
   */
  async loadNewMessages(): Promise<void> {
    const now = this.now();
    let lastId = '';
    for (let i = this.list.length - 1; i >= 0; i -= 1) {
      const id = this.list[i]!.id;
      const time = ulidTime(id);
      if (Number.isFinite(time) && time <= now) {
        lastId = id;
        break;
      }
    }
    try {
      const rows = await this.call<ChatMessageRow[]>('db_get_messages_since', { lastId });
      const added = this.takeRows(rows);
      if (added > 0) this.changed('messages');
      this.db.info(`incrementally loaded ${added} new messages from SQLite`);
    } catch (reason) {
      this.db.warn('failed to load new messages from SQLite:', errorText(reason));
    }
  }

  async loadReactions(): Promise<void> {
    try {
      const rows = await this.call<ReactionRow[]>('db_get_all_reactions');
      for (const row of rows) {
        if (!row || typeof row.messageId !== 'string') continue;
        this.putReaction(row.messageId, row.emoji, row.peerId);
      }
      this.reactionCounter += 1;
      this.state = this.makeState();
      this.events.notify();
      this.db.info(`loaded ${rows.length} reactions`);
    } catch (reason) {
      this.db.warn('failed to load reactions', errorText(reason));
    }
  }

  private startExpirySweep(): void {
    if (this.sweepStarted) return;
    this.sweepStarted = true;
    const tick = () => {
      this.sweepExpired();
      this.timers.setTimeout(tick, EXPIRY_SWEEP_MS);
    };
    this.timers.setTimeout(tick, EXPIRY_SWEEP_MS);
  }

  /** Deletes the held messages whose expiry has come; returns how many. */
  sweepExpired(): number {
    const now = this.now();
    const due = this.list.filter((m) => m.expiresAt !== undefined && m.expiresAt > 0 && m.expiresAt <= now);
    for (const message of due) this.deleteMessage(message.id);
    return due.length;
  }

  // ---- conversations -----------------------------------------------------

  /** The direct conversation, oldest first: the same frozen list until that conversation changes. */
  getConversation(localPeerId: string, peerId: string): readonly ChatMessage[] {
    return this.view(conversationKey(localPeerId, peerId));
  }

  getGroupConversation(groupId: string): readonly ChatMessage[] {
    return this.view(groupKey(groupId));
  }

  private view(key: string): readonly ChatMessage[] {
    let snapshot = this.viewCache.get(key);
    if (!snapshot) {
      snapshot = Object.freeze([...(this.conversations.get(key) ?? [])]);
      this.viewCache.set(key, snapshot);
    }
    return snapshot;
  }

  /** Ids of the direct conversation, then of the given groups' messages not listed yet. */
  conversationIdsWith(localPeerId: string, peerId: string, groupIds: readonly string[]): string[] {
    const ids = (this.conversations.get(conversationKey(localPeerId, peerId)) ?? []).map((m) => m.id);
    const seen = new Set(ids);
    for (const groupId of groupIds) {
      for (const m of this.conversations.get(groupKey(groupId)) ?? []) {
        if (!seen.has(m.id)) {
          seen.add(m.id);
          ids.push(m.id);
        }
      }
    }
    return ids;
  }

  /** Messages of the direct conversation and then of the groups, whose ids are not known; each once. */
  messagesMissingFrom(
    localPeerId: string,
    peerId: string,
    knownIds: ReadonlySet<string> | readonly string[],
    groupIds: readonly string[],
  ): ChatMessage[] {
    const known = knownIds instanceof Set ? knownIds : new Set(knownIds as readonly string[]);
    const seen = new Set<string>();
    const missing: ChatMessage[] = [];
    const take = (list: readonly ChatMessage[] | undefined) => {
      for (const m of list ?? []) {
        if (known.has(m.id) || seen.has(m.id)) continue;
        seen.add(m.id);
        missing.push(m);
      }
    };
    take(this.conversations.get(conversationKey(localPeerId, peerId)));
    for (const groupId of groupIds) take(this.conversations.get(groupKey(groupId)));
    return missing;
  }

  /** Ids of the messages the peer sent to the local user, file offers excepted. */
  receivedIdsFrom(peerId: string, localPeerId: string): string[] {
    const conversation = this.conversations.get(conversationKey(localPeerId, peerId)) ?? [];
    return conversation
      .filter((m) => m.senderPeerId === peerId && m.recipientPeerId === localPeerId && m.messageType !== FILE_OFFER)
      .map((m) => m.id);
  }

  /** sender → ids of the group's messages not written by the local user, file offers excepted. */
  groupMessagesBySender(groupId: string, localPeerId: string): Map<string, string[]> {
    const bySender = new Map<string, string[]>();
    for (const m of this.conversations.get(groupKey(groupId)) ?? []) {
      if (m.senderPeerId === localPeerId || m.messageType === FILE_OFFER) continue;
      let ids = bySender.get(m.senderPeerId);
      if (!ids) bySender.set(m.senderPeerId, (ids = []));
      ids.push(m.id);
    }
    return bySender;
  }

  /** Every peer with whom the local user has a direct conversation in memory. */
  directPeers(localPeerId: string): string[] {
    const peers = new Set<string>();
    for (const [key, conversation] of this.conversations) {
      if (key.startsWith('group:') || conversation.length === 0) continue;
      const m = conversation[0]!;
      if (m.senderPeerId === localPeerId && m.recipientPeerId === localPeerId) peers.add(localPeerId);
      else if (m.senderPeerId === localPeerId) peers.add(m.recipientPeerId);
      else if (m.recipientPeerId === localPeerId) peers.add(m.senderPeerId);
    }
    return [...peers];
  }

  // ---- reactions ---------------------------------------------------------

  private putReaction(messageId: string, emoji: string, peerId: string): boolean {
    let byEmoji = this.reactions.get(messageId);
    if (!byEmoji) {
      byEmoji = new Map();
      this.reactions.set(messageId, byEmoji);
    }
    let peers = byEmoji.get(emoji);
    if (!peers) byEmoji.set(emoji, (peers = new Set()));
    if (peers.has(peerId)) return false;
    peers.add(peerId);
    this.reactionViews.delete(messageId);
    return true;
  }

  addReaction(messageId: string, emoji: string, peerId: string): boolean {
    if (!this.putReaction(messageId, emoji, peerId)) return false;
    this.changed('reactions');
    this.call('db_add_reaction', { messageId, emoji, peerId }).catch((reason: unknown) =>
      this.db.warn('failed to persist reaction:', errorText(reason)),
    );
    return true;
  }

  removeReaction(messageId: string, emoji: string, peerId: string): boolean {
    const byEmoji = this.reactions.get(messageId);
    const peers = byEmoji?.get(emoji);
    if (!byEmoji || !peers || !peers.delete(peerId)) return false;
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) this.reactions.delete(messageId);
    this.reactionViews.delete(messageId);
    this.changed('reactions');
    this.call('db_remove_reaction', { messageId, emoji, peerId }).catch((reason: unknown) =>
      this.db.warn('failed to persist reaction removal:', errorText(reason)),
    );
    return true;
  }

  hasReacted(messageId: string, emoji: string, peerId: string): boolean {
    return this.reactions.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  /** How many different emoji a peer has on a message. */
  reactionCountBy(messageId: string, peerId: string): number {
    let n = 0;
    for (const peers of this.reactions.get(messageId)?.values() ?? []) if (peers.has(peerId)) n += 1;
    return n;
  }

  /** emoji → peers, the same frozen value until the message's reactions change; undefined when none. */
  reactionsOf(messageId: string): MessageReactions | undefined {
    const byEmoji = this.reactions.get(messageId);
    if (!byEmoji) return undefined;
    let view = this.reactionViews.get(messageId);
    if (!view) {
      view = new Map([...byEmoji].map(([emoji, peers]) => [emoji, Object.freeze([...peers])]));
      this.reactionViews.set(messageId, view);
    }
    return view;
  }

  // ---- unread counts -----------------------------------------------------

  incrementUnread(conversationId: string): void {
    const next = new Map(this.unreadMap);
    next.set(conversationId, (next.get(conversationId) ?? 0) + 1);
    this.unreadMap = next;
    this.changed('unread');
  }

  clearUnread(conversationId: string): void {
    if (!this.unreadMap.has(conversationId)) return;
    const next = new Map(this.unreadMap);
    next.delete(conversationId);
    this.unreadMap = next;
    this.changed('unread');
  }

  // ---- opened bodies, names, search ----------------------------------------

  /** Keeps the opened text of a sealed message and indexes it for search, once per (id, edit). */
  cacheDecryptedBody(message: ChatMessage, plaintext: string): void {
    if (this.keepOpened(message, plaintext)) this.indexSoon(message, plaintext);
  }

  /** Caches an opened text in memory; false when it was cached already. */
  private keepOpened(message: ChatMessage, plaintext: string): boolean {
    const key = decryptedBodyKey(message);
    if (this.decrypted.has(key)) {
      if (this.decrypted.get(key) === plaintext) return false;
      this.decrypted.delete(key);
    }
    this.decrypted.set(key, plaintext);
    return true;
  }

  cachedDecryptedBody(message: ChatMessage): string | undefined {
    return this.decrypted.get(decryptedBodyKey(message));
  }

  rememberDisplayName(peerId: string, name: string): void {
    if (typeof name === 'string' && name !== '') this.displayNames.set(peerId, name);
  }

  displayNameOf(peerId: string): string | undefined {
    const cached = this.displayNames.get(peerId);
    if (cached !== undefined) return cached;
    if (this.namesStale.delete(peerId)) {
      for (let i = this.list.length - 1; i >= 0; i -= 1) {
        const m = this.list[i]!;
        if (m.senderPeerId === peerId && m.senderName) {
          this.namedBy.set(peerId, m);
          break;
        }
      }
    }
    return this.namedBy.get(peerId)?.senderName;
  }

  peerLabel(peerId: string): string {
    return this.displayNameOf(peerId) ?? `Unknown (${peerId.slice(-6)})`;
  }

  async searchMessages(query: string, limit: number): Promise<SearchResult[]> {
    if (query.trim() === '') return [];
    return this.call<SearchResult[]>('db_search_messages', { query, limit });
  }
}

function defaultIdle(callback: () => void): void {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void) => unknown }).requestIdleCallback;
  if (typeof idle === 'function') idle(callback);
  else globalThis.setTimeout(callback, 0);
}
