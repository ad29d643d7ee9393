import { errorText } from '../../services/commands';
import type { StoreParts } from './storeParts';

/** Reactions put on and taken off, in memory and in the native store, and their start-up load. */
export class ReactionChanges {
  constructor(private readonly parts: StoreParts) {}

  /** False when the peer had that emoji on the message already. */
  add(messageId: string, emoji: string, peerId: string): boolean {
    if (!this.parts.reactions.put(messageId, emoji, peerId)) return false;
    this.redraw(messageId);
    this.parts.mirror.addReaction(messageId, emoji, peerId);
    return true;
  }

  /** False when the peer had no such emoji on the message. */
  remove(messageId: string, emoji: string, peerId: string): boolean {
    if (!this.parts.reactions.remove(messageId, emoji, peerId)) return false;
    this.redraw(messageId);
    this.parts.mirror.removeReaction(messageId, emoji, peerId);
    return true;
  }

  async load(): Promise<void> {
    const { reactions, views, index, db } = this.parts;
    try {
      const rows = await this.parts.call('db_get_all_reactions');
      for (const row of rows) {
        if (row && typeof row.messageId === 'string' && reactions.put(row.messageId, row.emoji, row.peerId)) {
          views.drawnChanged(index.keysOf(row.messageId));
        }
      }
      this.parts.changed('reactions');
      db.info(`loaded ${rows.length} reactions`);
    } catch (reason) {
      db.warn('failed to load reactions', errorText(reason));
    }
  }

  private redraw(messageId: string): void {
    this.parts.views.drawnChanged(this.parts.index.keysOf(messageId));
    this.parts.changed('reactions');
  }
}
