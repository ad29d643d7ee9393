import { createEventStore, type ReadableStore } from '../../services/eventStore';
import type { SealedBodies } from '../sealedBodies';
import * as queries from './conversationQueries';
import type { ConversationActivity } from './conversationQueries';
import { Intake } from './intake';
import { Merges, type MergeOutcome } from './merges';
import { ReactionChanges } from './reactionChanges';
import { fileOfferMessageFields, groupKey, makeMessage, type FileOfferFields, type NewMessageFields } from './records';
import { Refiling } from './refiling';
import { Removals } from './removals';
import { StatusChanges } from './statusChanges';
import { assembleParts, type ChangeKind, type MessageStoreDeps, type StoreParts } from './storeParts';
import { browserRandom } from './ulid';
import {
  STATUS_DELIVERED,
  STATUS_READ,
  type ChatMessage,
  type ChatMessageRow,
  type ConversationSnapshot,
  type MessageReactions,
  type MessageRecord,
  type MessageStatus,
  type MessageStoreState,
  type SearchResult,
} from './types';

export type { MessageStoreDeps };

/**
 * The front end's working copy of the message history: messages in id order
 * and by conversation, statuses of the user's own messages, reactions,
 * unread counts and, through `bodies`, the opened sealed bodies. Every change
 * is made in memory at once and mirrored to the native store in the
 * background; a failure to persist is logged, not undone.
 *
 * Screens observe one conversation through `directConversation` or
 * `groupConversation`, whose snapshot changes only with that conversation,
 * and the unread counts through `subscribe`/`getSnapshot`.
 */
export class MessageStore implements ReadableStore<MessageStoreState> {
  /** The one owner of opening sealed bodies and of their opened texts. */
  readonly bodies: SealedBodies;
  private readonly parts: StoreParts;
  private readonly intake: Intake;
  private readonly statusChanges: StatusChanges;
  private readonly removals: Removals;
  private readonly reactionChanges: ReactionChanges;
  private readonly randomBytes: ((count: number) => Uint8Array) | null;
  private readonly counters: Record<ChangeKind, number> = { messages: 0, reactions: 0, unread: 0 };
  private unreadMap: ReadonlyMap<string, number> = new Map();
  private state: MessageStoreState;
  private readonly events = createEventStore();
  private readonly refiling: Refiling;
  private readonly merges: Merges;
  private readonly isOpeningId = (id: string): boolean => this.intake.isOpening(id);

  constructor(deps: MessageStoreDeps) {
    this.randomBytes = deps.randomBytes === undefined ? browserRandom() : deps.randomBytes;
    this.parts = assembleParts(deps, {
      bump: (kind) => (this.counters[kind] += 1),
      changed: (kind) => this.changed(kind),
      redrawn: () => {
        this.parts.views.announce();
        this.events.notify();
      },
      setUnread: (next) => (this.unreadMap = next),
      unread: () => this.unreadMap,
      markFailed: (id) => this.markFailed(id),
      holdRows: (messages, statuses) => this.intake.holdRows(messages, statuses),
      bodiesOpened: (opened) => this.intake.bodiesOpened(opened),
      isArriving: (id) => this.intake.isOpening(id),
    });
    this.bodies = this.parts.bodies;
    this.intake = new Intake(this.parts, deps.scheduleIdle);
    this.statusChanges = new StatusChanges(this.parts);
    this.removals = new Removals(this.parts);
    this.reactionChanges = new ReactionChanges(this.parts);
    this.refiling = new Refiling(this.parts);
    this.merges = new Merges(this.parts, this.removals, (messages, statuses) => this.intake.holdRows(messages, statuses));
    this.state = this.makeState();
    deps.aliases?.subscribe?.(() => this.aliasesChanged());
  }

  /** An id now stands for another (an identity rotation): conversations and unread counts follow today's ids. */
  private aliasesChanged(): void {
    const unread = this.refiling.refile(this.unreadMap);
    if (unread) {
      this.unreadMap = unread;
      this.counters.unread += 1;
    }
    this.changed('messages');
    this.refiling.announce();
  }

  // observation
  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): MessageStoreState => this.state;
  readonly getVersion = (): number => this.events.getVersion();

  get messageVersion(): number {
    return this.counters.messages;
  }

  get unreadCounts(): ReadonlyMap<string, number> {
    return this.unreadMap;
  }

  /** Number of messages held in memory. */
  get size(): number {
    return this.parts.index.size;
  }

  private makeState(): MessageStoreState {
    const { messages, reactions, unread } = this.counters;
    return Object.freeze({ messageVersion: messages, reactionVersion: reactions, unreadVersion: unread, unread: this.unreadMap });
  }

  private changed(kind: ChangeKind): void {
    this.counters[kind] += 1;
    this.state = this.makeState();
    this.parts.views.announce();
    this.events.notify();
  }

  // making and adding
  newMessage(fields: NewMessageFields): ChatMessage {
    return makeMessage(fields, this.parts.now(), this.randomBytes);
  }

  /** The record of a file offer: its body is the JSON text of the offer. */
  newFileOfferMessage(fields: FileOfferFields): ChatMessage {
    return this.newMessage(fileOfferMessageFields(fields));
  }

  /** True when the message was new and is now held and being stored; false when its id is held or deleted. */
  addMessage(record: MessageRecord): boolean {
    return this.intake.add(record);
  }

  /**
   * A sealed message whose text is being opened: held and stored at once, but
   * screens are told only when `opened` settles or after ARRIVAL_HOLD_MS, so it
   * is drawn once, with its text. False, and nothing runs, when held or deleted.
   */
  addOpening(record: MessageRecord, opened: Promise<string>, announced?: () => void): boolean {
    return this.intake.addOpening(record, opened, announced);
  }

  /** A sealed arrival whose text is still being opened (screens have not been told of it yet). */
  isOpening(id: string): boolean {
    return this.intake.isOpening(id);
  }

  /**
   * Those of the ids that the native store holds, once the inserts of theirs
   * still in progress have settled: held, and not failed to store.
   */
  storedOf(ids: readonly string[]): Promise<string[]> {
    return this.intake.storedOf(ids);
  }

  // statuses
  markSent(id: string): void {
    this.statusChanges.markSent(id);
  }

  /** Marks held ids delivered in memory; every given id is written to the native store. */
  markDelivered(ids: readonly string[]): void {
    this.statusChanges.receipt(ids, STATUS_DELIVERED);
  }

  /** Marks held ids read in memory; every given id is written to the native store. */
  markRead(ids: readonly string[]): void {
    this.statusChanges.receipt(ids, STATUS_READ);
  }

  markFailed(id: string): void {
    this.statusChanges.markFailed(id);
  }

  clearFailed(id: string): void {
    this.statusChanges.clearFailed(id);
  }

  /** The status shown for the local user's own messages; null for others' messages and unsent notes to self. */
  messageStatus(message: ChatMessage, localPeerId: string): MessageStatus | null {
    return this.parts.statuses.statusOf(message, localPeerId);
  }

  /** 3 read, 2 delivered, 1 sent, 0 none (or not held). */
  statusLevel(id: string): number {
    return this.parts.statuses.level(id);
  }

  isDelivered(id: string): boolean {
    return this.parts.statuses.isDelivered(id);
  }

  isSent(id: string): boolean {
    return this.parts.statuses.isSent(id);
  }

  /** In id order: the local user's messages to the peer neither sent nor failed, file offers excepted. */
  queuedMessages(localPeerId: string, peerId: string): ChatMessage[] {
    return this.statusChanges.queued(localPeerId, peerId);
  }

  // edits and deletions
  /** The id a peer id stands for now: after a rotation the new id for the old one (ours or a peer's). */
  currentPeerId(peerId: string): string {
    return this.parts.index.currentId(peerId);
  }

  getMessage(id: string): ChatMessage | undefined {
    return this.parts.index.get(id);
  }

  has(id: string): boolean {
    return this.parts.index.has(id);
  }

  isDeleted(id: string): boolean {
    return this.parts.deleted.has(id);
  }

  /** False when the id is not held. */
  editMessage(id: string, body: string, encrypted: boolean): boolean {
    return this.removals.edit(id, body, encrypted);
  }

  /** False when the id is not held (an unknown id is not recorded as deleted). */
  deleteMessage(id: string): boolean {
    return this.removals.deleteOne(id);
  }

  /** Deletes both directions of the direct conversation, in memory and then in the native store. */
  deleteConversation(localPeerId: string, peerId: string): Promise<void> {
    return this.removals.deleteConversation(localPeerId, peerId);
  }

  /** "Delete all messages": memory and the message table; the tombstones kept stop catch-up bringing them back. */
  clearAllMessages(): Promise<void> {
    return this.removals.clearAll();
  }

  /** Deletes the held messages whose expiry has come; returns how many. */
  sweepExpired(): number {
    return this.removals.sweepExpired();
  }

  // loading
  /**
   * The start-up load: deletion marks, tombstones and the newest page,
   * reactions; then the expiry sweep starts. `whenLoaded` reads the older
   * pages, newest first, up to `MAX_HELD_MESSAGES` (the session asks for them
   * last, so that its own few calls do not wait behind pages of history).
   */
  async loadMessages(): Promise<void> {
    // Before the first page: the marks of deleted messages are drawn with the rows around them.
    if (await this.parts.marks.load()) this.parts.redrawn();
    await this.parts.history.loadFirst();
    await this.loadReactions();
    this.removals.startExpirySweep();
  }

  /** Reads the older pages of the start-up load, if not started yet; resolves once they are read. */
  whenLoaded(): Promise<void> {
    return this.parts.history.whenLoaded();
  }

  /** Whether the start-up load has older pages to read or is reading them. */
  get loadingOlder(): boolean {
    return this.parts.history.loadingOlder;
  }

  /** Shows what a merge of another device's changes touched: `rows` are those of `ids` still stored (see `Merges`). */
  takeMerged(ids: readonly string[], rows: readonly ChatMessageRow[], tell = true): MergeOutcome {
    return this.merges.take(ids, rows, tell);
  }

  /** Tells the screens of merges taken in with `tell` false. */
  tellMerged(): void {
    this.merges.tell();
  }

  /** Loads what the native store holds beyond the newest message in memory (ids dated in the future passed over). */
  loadNewMessages(): Promise<void> {
    return this.parts.history.loadNew();
  }

  loadReactions(): Promise<void> {
    return this.reactionChanges.load();
  }

  // conversations
  /** The direct conversation, oldest first (with every id either side stood for before a rotation); frozen until it changes. */
  getConversation(localPeerId: string, peerId: string): readonly ChatMessage[] {
    return this.parts.views.list(this.parts.index.directKey(localPeerId, peerId));
  }

  getGroupConversation(groupId: string): readonly ChatMessage[] {
    return this.parts.views.list(groupKey(groupId));
  }

  /** The direct conversation as a screen observes it: told only of its own changes, following its ids through a rotation. */
  directConversation(localPeerId: string, peerId: string): ReadableStore<ConversationSnapshot> {
    return this.refiling.direct(localPeerId, peerId);
  }

  groupConversation(groupId: string): ReadableStore<ConversationSnapshot> {
    return this.parts.views.observe(groupKey(groupId));
  }

  /** Ids of the direct conversation, then of the given groups' messages not listed yet. */
  conversationIdsWith(localPeerId: string, peerId: string, groupIds: readonly string[]): string[] {
    return queries.conversationIdsWith(this.parts.index, localPeerId, peerId, groupIds);
  }

  /** Messages of the direct conversation and then of the groups, whose ids are not known; each once. */
  messagesMissingFrom(localPeerId: string, peerId: string, knownIds: ReadonlySet<string> | readonly string[], groupIds: readonly string[]): ChatMessage[] {
    return queries.messagesMissingFrom(this.parts.index, localPeerId, peerId, knownIds, groupIds);
  }

  /** Ids of the messages the peer sent to the local user, file offers excepted. */
  receivedIdsFrom(peerId: string, localPeerId: string): string[] {
    return queries.receivedIdsFrom(this.parts.index, peerId, localPeerId);
  }

  /** sender → ids of the group's messages not written by the local user, file offers excepted. */
  groupMessagesBySender(groupId: string, localPeerId: string): Map<string, string[]> {
    return queries.groupMessagesBySender(this.parts.index, groupId, localPeerId);
  }

  /** Every peer with whom the local user has a direct conversation in memory. */
  directPeers(localPeerId: string): string[] {
    return queries.directPeers(this.parts.index, localPeerId);
  }

  /** Each held conversation's newest shown message id and time (a sealed arrival counts once it is announced). */
  conversationActivity(localPeerId: string): ConversationActivity[] {
    return queries.conversationActivity(this.parts.index, localPeerId, this.isOpeningId);
  }

  /** The direct conversation's newest shown message, without copying the conversation. */
  latestDirectMessage(localPeerId: string, peerId: string): ChatMessage | undefined {
    return queries.latestShown(this.parts.index.conversation(this.parts.index.directKey(localPeerId, peerId)), this.isOpeningId);
  }

  latestGroupMessage(groupId: string): ChatMessage | undefined {
    return queries.latestShown(this.parts.index.conversation(groupKey(groupId)), this.isOpeningId);
  }

  // reactions
  addReaction(messageId: string, emoji: string, peerId: string): boolean {
    return this.reactionChanges.add(messageId, emoji, peerId);
  }

  removeReaction(messageId: string, emoji: string, peerId: string): boolean {
    return this.reactionChanges.remove(messageId, emoji, peerId);
  }

  hasReacted(messageId: string, emoji: string, peerId: string): boolean {
    return this.parts.reactions.has(messageId, emoji, peerId);
  }

  /** How many different emoji a peer has on a message. */
  reactionCountBy(messageId: string, peerId: string): number {
    return this.parts.reactions.countBy(messageId, peerId);
  }

  /** emoji → peers, the same frozen value until the message's reactions change; undefined when none. */
  reactionsOf(messageId: string): MessageReactions | undefined {
    return this.parts.reactions.of(messageId);
  }

  // unread counts
  incrementUnread(conversationId: string): void {
    this.unreadMap = new Map(this.unreadMap).set(conversationId, (this.unreadMap.get(conversationId) ?? 0) + 1);
    this.changed('unread');
  }

  clearUnread(conversationId: string): void {
    if (!this.unreadMap.has(conversationId)) return;
    this.unreadMap = new Map([...this.unreadMap].filter(([id]) => id !== conversationId));
    this.changed('unread');
  }

  // opened bodies, names, search
  /** Keeps the opened text of a sealed message and indexes it for search, once per (id, edit). */
  cacheDecryptedBody(message: ChatMessage, plaintext: string): void {
    if (this.bodies.keep(message, plaintext)) this.intake.bodiesOpened([{ message, text: plaintext }]);
  }

  cachedDecryptedBody(message: ChatMessage): string | undefined {
    return this.bodies.cached(message);
  }

  rememberDisplayName(peerId: string, name: string): void {
    this.parts.names.remember(peerId, name);
  }

  displayNameOf(peerId: string): string | undefined {
    return this.parts.names.nameOf(peerId);
  }

  peerLabel(peerId: string): string {
    return this.parts.names.label(peerId);
  }

  async searchMessages(query: string, limit: number): Promise<SearchResult[]> {
    if (query.trim() === '') return [];
    return this.parts.call('db_search_messages', { query, limit });
  }
}
