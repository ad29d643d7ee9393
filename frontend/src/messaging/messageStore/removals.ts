import { errorText } from '../../services/commands';
import type { StoreParts } from './storeParts';
import { EXPIRY_SWEEP_MS, type ChatMessage } from './types';

/** Edits and deletions: of one message, of a conversation, of everything, and of what expired. */
export class Removals {
  private sweepStarted = false;

  constructor(private readonly parts: StoreParts) {}

  /** Every 10 s, deletes what expired; started once for the life of the store. */
  startExpirySweep(): void {
    if (this.sweepStarted) return;
    this.sweepStarted = true;
    const { timers } = this.parts;
    const tick = () => {
      this.sweepExpired();
      timers.setTimeout(tick, EXPIRY_SWEEP_MS);
    };
    timers.setTimeout(tick, EXPIRY_SWEEP_MS);
  }

  /** False when the id is not held. */
  edit(id: string, body: string, encrypted: boolean): boolean {
    const held = this.parts.index.get(id);
    if (!held) return false;
    const editedAt = this.parts.now();
    this.parts.index.replace({ ...held, body, encrypted, edited: true, editedAt });
    this.parts.changed('messages');
    this.parts.mirror.edit(id, body, encrypted, editedAt);
    return true;
  }

  /** Removes a held message from every structure; the caller records the deletion. */
  private forget(id: string): ChatMessage | undefined {
    const message = this.parts.index.forget(id);
    if (!message) return undefined;
    this.parts.names.dropped(message);
    this.parts.bodies.forget(message);
    if (this.parts.reactions.dropMessage(id)) this.parts.bump('reactions');
    this.parts.statuses.drop(id);
    return message;
  }

  /**
   * False when the id is not held (an unknown id is not recorded as deleted).
   * A deletion leaves a mark where the message stood, unless it only expired.
   */
  deleteOne(id: string, { mark = true }: { mark?: boolean } = {}): boolean {
    const keys = this.parts.index.keysOf(id) ?? [];
    const message = this.forget(id);
    if (!message) return false;
    if (mark) this.parts.marks.record(message, keys);
    this.parts.deleted.add(id);
    this.parts.changed('messages');
    this.parts.mirror.deleteOne(id);
    return true;
  }

  async deleteConversation(localPeerId: string, peerId: string): Promise<void> {
    const { index, deleted, mirror, history } = this.parts;
    // Older pages still to come may hold more of it: those rows are not taken.
    history.conversationDropped(localPeerId, peerId);
    // Every id either side stood for: the conversation of an id that rotated is shown, and deleted, inside the new one's.
    const mine = index.idsOf(localPeerId);
    const theirs = index.idsOf(peerId);
    const ids = (index.conversation(index.directKey(localPeerId, peerId)) ?? [])
      .filter(
        (m) =>
          (mine.includes(m.senderPeerId) && theirs.includes(m.recipientPeerId)) ||
          (theirs.includes(m.senderPeerId) && mine.includes(m.recipientPeerId)),
      )
      .map((m) => m.id);
    for (const id of ids) {
      this.forget(id);
      deleted.add(id);
    }
    const unmarked = this.parts.marks.dropConversation(index.directKey(localPeerId, peerId));
    if (ids.length > 0 || unmarked) this.parts.changed('messages');
    await mirror.whenInserted(ids);
    for (const peerId1 of mine) {
      for (const peerId2 of theirs) {
        try {
          await this.parts.call('db_delete_messages_for_peer', { peerId1, peerId2 });
        } catch (reason) {
          this.parts.db.error('failed to delete messages for peer:', errorText(reason));
        }
      }
    }
  }

  /** See `MessageStore.clearAllMessages`. */
  async clearAll(): Promise<void> {
    const { index, deleted, reactions, mirror } = this.parts;
    this.parts.history.allDropped();
    const ids = index.clear();
    this.parts.marks.clear();
    this.parts.names.droppedAll();
    this.parts.statuses.clear();
    this.parts.bodies.clear();
    for (const id of ids) deleted.add(id);
    if (reactions.size > 0) this.parts.bump('reactions');
    reactions.clear();
    if (this.parts.unread().size > 0) {
      this.parts.setUnread(new Map());
      this.parts.bump('unread');
    }
    this.parts.changed('messages');
    await mirror.whenAllInserted();
    try {
      await this.parts.call('db_clear_messages');
    } catch (reason) {
      this.parts.db.error('failed to clear messages from database:', errorText(reason));
      return;
    }
    // Messages trimmed from memory were tombstoned by the native store: hold their ids too.
    try {
      const stored = await this.parts.call('db_get_deleted_message_ids');
      // Only the ids not recorded yet: re-adding one the bound had dropped would push out another.
      const fresh = stored.filter((id) => typeof id === 'string' && !deleted.has(id));
      for (const id of fresh) deleted.add(id);
    } catch (reason) {
      this.parts.db.warn('failed to load deleted message IDs:', errorText(reason));
    }
  }

  /** Deletes the held messages whose expiry has come; returns how many. */
  sweepExpired(): number {
    const now = this.parts.now();
    const due = this.parts.index.all.filter((m) => m.expiresAt !== undefined && m.expiresAt > 0 && m.expiresAt <= now);
    for (const message of due) this.deleteOne(message.id, { mark: false });
    return due.length;
  }
}
