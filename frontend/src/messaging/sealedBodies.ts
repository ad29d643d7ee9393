import { errorText } from '../services/commands';
import { log, type CategoryLogger } from '../services/logger';
import type { DecryptOutcome, DecryptRequest, NativeInvoke } from '../services/nativeCommands';
import { BoundedMap } from './messageStore/bounded';
import { decryptedBodyKey } from './messageStore/records';
import { MAX_DECRYPTED_BODIES, type ChatMessage } from './messageStore/types';
import { testHooksEnabled } from './testHooks';

/** Most requests one `decrypt_batch` call carries (the command's own bound). */
export const MAX_BATCH = 5_000;
/**
 * Most characters of keys and sealed text one call carries: far below the
 * command channel's largest frame, even when every body is a long one.
 */
export const MAX_BATCH_CHARS = 8_000_000;

/** Where the keys that open sealed bodies come from. */
export interface BodyKeys {
  /** The local peer id, or null before the identity is known. */
  localPeerId(): string | null | undefined;
  /** The X25519 key of a peer (ours under our own peer id), when known. */
  peerKey(peerId: string): string | undefined;
  /** Keys that may open a group's messages, the current one first; empty when none is held. */
  groupKeys(groupId: string): readonly string[];
  /**
   * The X25519 public key of a former id of ours (one we rotated away from);
   * undefined for any other id. A message that names such an id opens with
   * that id's key pair, which the core keeps.
   */
  formerLocalKey?(peerId: string): string | undefined;
}

export const NO_KEYS: BodyKeys = { localPeerId: () => null, peerKey: () => undefined, groupKeys: () => [] };

/** A body opened and kept. */
export interface OpenedBody {
  message: ChatMessage;
  text: string;
}

export interface SealedBodiesDeps {
  call: NativeInvoke;
  keys?: BodyKeys;
  /** Whether a recipient id names a group held locally (its messages open with the group's keys). */
  isGroup?: (id: string) => boolean;
  /** Whether the text of this very message (same id, same edit) is still wanted: a deleted or edited one keeps none. */
  isCurrent?: (message: ChatMessage) => boolean;
  /** Texts kept from one answer, once per answer. */
  onOpened?: (opened: readonly OpenedBody[]) => void;
  /** Runs the flush of the requests made so far; at the end of the current task by default. */
  defer?: (run: () => void) => void;
  maxPerCall?: number;
  maxCharsPerCall?: number;
  /** One single command per body (`decrypt_from_peer`, `decrypt_group_message`): the benchmark's baseline. */
  singleOpens?: boolean;
  log?: CategoryLogger;
}

interface Pending {
  request: DecryptRequest;
  chars: number;
  /** For a message's body: the message, and the group keys to try after this one. */
  message?: ChatMessage;
  laterKeys?: readonly string[];
  resolve(text: string): void;
  reject(reason: unknown): void;
}

/** Set on the page before the front end loads, with the test hooks: the benchmark's single-open baseline. */
function singleOpensRequested(): boolean {
  return testHooksEnabled() && (window as { __quorvaneSingleOpens?: boolean }).__quorvaneSingleOpens === true;
}

function requestChars(request: DecryptRequest): number {
  return 'keyHex' in request
    ? request.keyHex.length + request.ciphertextHex.length
    : request.remoteX25519PublicHex.length + request.remotePeerId.length + request.ciphertextHex.length + (request.localPeerId?.length ?? 0);
}

/**
 * The one owner of opening sealed bodies. It keeps the opened texts (by
 * message id and edit, at most 5 000), finds the key of each message (the
 * other party's for a direct message, with our key pair of the id the
 * message names; the group's keys for a group message, the current one
 * first), and gathers the requests made in one task into
 * `decrypt_batch` calls of at most 5 000. A text that comes back for a
 * message deleted or edited meanwhile is handed to the caller but not kept.
 */
export class SealedBodies {
  private readonly cache = new BoundedMap<string>(MAX_DECRYPTED_BODIES);
  /** cache key → the opening of that body in progress. */
  private readonly opening = new Map<string, Promise<string>>();
  private queue: Pending[] = [];
  private flushScheduled = false;
  private readonly call: NativeInvoke;
  private readonly keys: BodyKeys;
  private readonly isGroup: (id: string) => boolean;
  private readonly isCurrent: (message: ChatMessage) => boolean;
  private readonly onOpened: (opened: readonly OpenedBody[]) => void;
  private readonly defer: (run: () => void) => void;
  private readonly maxPerCall: number;
  private readonly maxChars: number;
  private readonly singleOpens: boolean;
  private readonly crypto: CategoryLogger;

  constructor(deps: SealedBodiesDeps) {
    this.call = deps.call;
    this.keys = deps.keys ?? NO_KEYS;
    this.isGroup = deps.isGroup ?? ((id) => this.keys.groupKeys(id).length > 0);
    this.isCurrent = deps.isCurrent ?? (() => true);
    this.onOpened = deps.onOpened ?? (() => {});
    this.defer = deps.defer ?? ((run) => queueMicrotask(run));
    this.maxPerCall = Math.max(1, Math.min(MAX_BATCH, deps.maxPerCall ?? MAX_BATCH));
    this.maxChars = deps.maxCharsPerCall ?? MAX_BATCH_CHARS;
    this.singleOpens = deps.singleOpens ?? singleOpensRequested();
    this.crypto = deps.log ?? log.crypto;
  }

  /** The opened text of a sealed message, when it is kept. */
  cached(message: ChatMessage): string | undefined {
    return this.cache.get(decryptedBodyKey(message));
  }

  /** Keeps a text opened elsewhere; false when that very text was kept already. */
  keep(message: ChatMessage, text: string): boolean {
    const key = decryptedBodyKey(message);
    if (this.cache.has(key)) {
      if (this.cache.get(key) === text) return false;
      // A different text for the same body moves to the newest place.
      this.cache.delete(key);
    }
    this.cache.set(key, text);
    return true;
  }

  /** A message left: its text is not kept any more. */
  forget(message: ChatMessage): void {
    this.cache.delete(decryptedBodyKey(message));
    this.cache.delete(message.id);
  }

  clear(): void {
    this.cache.clear();
  }

  /** Whether the body of this message (this edit) is being opened. */
  isOpening(message: ChatMessage): boolean {
    return this.opening.has(decryptedBodyKey(message));
  }

  /**
   * The text of a message: its body when unsealed, the kept text, or the
   * body opened in the next batch. Null when no key can open it now. A
   * failure is logged ("failed to decrypt message", or "failed to decrypt
   * group message" after every key of the group) and rejects with the
   * command's error text.
   */
  open(message: ChatMessage): Promise<string> | null {
    if (!message.encrypted) return Promise.resolve(message.body);
    const key = decryptedBodyKey(message);
    const kept = this.cache.get(key);
    if (kept !== undefined) return Promise.resolve(kept);
    const running = this.opening.get(key);
    if (running) return running;
    const plan = this.planFor(message);
    if (!plan) return null;
    const { request, laterKeys, group } = plan;
    const opening = new Promise<string>((resolve, reject) => {
      this.enqueue({ request, chars: requestChars(request), message, laterKeys, resolve, reject });
    });
    this.opening.set(key, opening);
    const settled = () => {
      if (this.opening.get(key) === opening) this.opening.delete(key);
    };
    opening.then(settled, (reason: unknown) => {
      settled();
      this.crypto.warn(group ? 'failed to decrypt group message' : 'failed to decrypt message', errorText(reason));
    });
    return opening;
  }

  /** Opens one sealed text as given (a notification, a sealed key), in the next batch; nothing is kept or logged. */
  openRequest(request: DecryptRequest): Promise<string> {
    return new Promise<string>((resolve, reject) => this.enqueue({ request, chars: requestChars(request), resolve, reject }));
  }

  /** The first request that may open a message and the group keys to try after it; null when no key is known. */
  private planFor(message: ChatMessage): { request: DecryptRequest; laterKeys: string[]; group: boolean } | null {
    const ciphertextHex = message.body;
    if (this.isGroup(message.recipientPeerId)) {
      const [keyHex, ...laterKeys] = this.keys.groupKeys(message.recipientPeerId);
      return keyHex === undefined ? null : { request: { keyHex, ciphertextHex }, laterKeys, group: true };
    }
    // Our side of the message is whichever id of ours it names: today's, or a former one
    // (it was sealed before we rotated); the other party's key is the one pinned for its id.
    const local = this.keys.localPeerId();
    const ours = (id: string) => id === local || this.keys.formerLocalKey?.(id) !== undefined;
    const sentByUs = ours(message.senderPeerId);
    const ownPeerId = sentByUs ? message.senderPeerId : message.recipientPeerId;
    const remotePeerId = sentByUs ? message.recipientPeerId : message.senderPeerId;
    const remoteX25519PublicHex = this.keys.peerKey(remotePeerId) ?? this.keys.formerLocalKey?.(remotePeerId);
    if (!remoteX25519PublicHex) return null;
    const request: DecryptRequest =
      ownPeerId === local || !ours(ownPeerId)
        ? { remoteX25519PublicHex, remotePeerId, ciphertextHex }
        : { remoteX25519PublicHex, remotePeerId, ciphertextHex, localPeerId: ownPeerId };
    return { request, laterKeys: [], group: false };
  }

  private enqueue(pending: Pending): void {
    this.queue.push(pending);
    if (this.flushScheduled) return;
    this.flushScheduled = true;
    this.defer(() => this.flush());
  }

  private flush(): void {
    this.flushScheduled = false;
    const queue = this.queue;
    this.queue = [];
    if (this.singleOpens) {
      for (const pending of queue) this.sendSingle(pending);
      return;
    }
    let chunk: Pending[] = [];
    let chars = 0;
    for (const pending of queue) {
      if (chunk.length > 0 && (chunk.length >= this.maxPerCall || chars + pending.chars > this.maxChars)) {
        this.sendBatch(chunk);
        chunk = [];
        chars = 0;
      }
      chunk.push(pending);
      chars += pending.chars;
    }
    if (chunk.length > 0) this.sendBatch(chunk);
  }

  private sendBatch(chunk: Pending[]): void {
    this.call('decrypt_batch', { requests: chunk.map((p) => p.request) }).then(
      (outcomes) => {
        if (!Array.isArray(outcomes) || outcomes.length !== chunk.length) {
          const reason = 'decrypt_batch failed: the answer does not match the requests';
          for (const pending of chunk) pending.reject(reason);
          return;
        }
        this.settle(chunk, outcomes);
      },
      (reason: unknown) => {
        for (const pending of chunk) pending.reject(reason);
      },
    );
  }

  private sendSingle(pending: Pending): void {
    const { request } = pending;
    const opened =
      'keyHex' in request
        ? this.call('decrypt_group_message', { keyHex: request.keyHex, ciphertextHex: request.ciphertextHex })
        : this.call('decrypt_from_peer', request);
    opened.then(
      (plaintext) => this.settle([pending], [{ plaintext }]),
      (reason: unknown) => this.settle([pending], [{ error: errorText(reason) }]),
    );
  }

  /** Keeps the texts still wanted, tells of them once, then answers each request (a group body tries its next key). */
  private settle(chunk: readonly Pending[], outcomes: readonly DecryptOutcome[]): void {
    const kept: OpenedBody[] = [];
    const answers: Array<() => void> = [];
    chunk.forEach((pending, i) => {
      const outcome = outcomes[i] as Partial<{ plaintext: unknown; error: unknown }> | null | undefined;
      if (outcome && typeof outcome.plaintext === 'string') {
        const text = outcome.plaintext;
        const { message } = pending;
        if (message && this.isCurrent(message) && this.keep(message, text)) kept.push({ message, text });
        answers.push(() => pending.resolve(text));
        return;
      }
      const error = outcome && typeof outcome.error === 'string' ? outcome.error : 'decrypt_batch failed: no outcome for this request';
      const [next, ...rest] = pending.laterKeys ?? [];
      if (next !== undefined) {
        this.enqueue({ ...pending, request: { keyHex: next, ciphertextHex: pending.request.ciphertextHex }, laterKeys: rest });
      } else {
        answers.push(() => pending.reject(error));
      }
    });
    if (kept.length > 0) this.onOpened(kept);
    for (const answer of answers) answer();
  }
}
