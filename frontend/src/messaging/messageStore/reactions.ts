import type { MessageReactions } from './types';

/** message id → emoji → the peers that put it there, with a frozen view per message for the screens. */
export class ReactionTable {
  private readonly reactions = new Map<string, Map<string, Set<string>>>();
  private readonly views = new Map<string, MessageReactions>();

  get size(): number {
    return this.reactions.size;
  }

  /** False when the peer has that emoji on the message already. */
  put(messageId: string, emoji: string, peerId: string): boolean {
    let byEmoji = this.reactions.get(messageId);
    if (!byEmoji) {
      byEmoji = new Map<string, Set<string>>();
      this.reactions.set(messageId, byEmoji);
    }
    let peers = byEmoji.get(emoji);
    if (!peers) byEmoji.set(emoji, (peers = new Set()));
    if (peers.has(peerId)) return false;
    peers.add(peerId);
    this.views.delete(messageId);
    return true;
  }

  /** Drops an emoji with no peers left and a message with no emoji left; false when the peer had none. */
  remove(messageId: string, emoji: string, peerId: string): boolean {
    const byEmoji = this.reactions.get(messageId);
    const peers = byEmoji?.get(emoji);
    if (!byEmoji || !peers || !peers.delete(peerId)) return false;
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) this.reactions.delete(messageId);
    this.views.delete(messageId);
    return true;
  }

  has(messageId: string, emoji: string, peerId: string): boolean {
    return this.reactions.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  /** How many different emoji a peer has on a message. */
  countBy(messageId: string, peerId: string): number {
    let n = 0;
    for (const peers of this.reactions.get(messageId)?.values() ?? []) if (peers.has(peerId)) n += 1;
    return n;
  }

  /** emoji → peers, the same frozen value until the message's reactions change; undefined when none. */
  of(messageId: string): MessageReactions | undefined {
    const byEmoji = this.reactions.get(messageId);
    if (!byEmoji) return undefined;
    let view = this.views.get(messageId);
    if (!view) {
      view = new Map([...byEmoji].map(([emoji, peers]) => [emoji, Object.freeze([...peers])]));
      this.views.set(messageId, view);
    }
    return view;
  }

  /** Forgets every reaction on a message; false when it had none. */
  dropMessage(messageId: string): boolean {
    this.views.delete(messageId);
    return this.reactions.delete(messageId);
  }

  clear(): void {
    this.reactions.clear();
    this.views.clear();
  }
}
