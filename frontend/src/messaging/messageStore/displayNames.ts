import type { ChatMessage } from './types';

/**
 * Display names: the ones remembered (key exchanges, contact requests) and,
 * failing those, the sender name of each peer's newest held message that
 * carries one.
 */
export class DisplayNames {
  private readonly remembered = new Map<string, string>();
  /** sender → its newest held message that carries a name. */
  private readonly namedBy = new Map<string, ChatMessage>();
  /** Senders whose newest named message left memory: looked up again when asked. */
  private readonly stale = new Set<string>();

  /** `held()`: the held messages in id order, searched for a sender whose newest named message left. */
  constructor(private readonly held: () => readonly ChatMessage[]) {}

  remember(peerId: string, name: string): void {
    if (typeof name === 'string' && name !== '') this.remembered.set(peerId, name);
  }

  /** A message is held. */
  noted(message: ChatMessage): void {
    if (!message.senderName) return;
    const newest = this.namedBy.get(message.senderPeerId);
    if (!newest || newest.id < message.id) this.namedBy.set(message.senderPeerId, message);
  }

  /** A held message leaves memory: when it was its sender's newest named one, that is looked up again. */
  dropped(message: ChatMessage): void {
    if (this.namedBy.get(message.senderPeerId)?.id !== message.id) return;
    this.namedBy.delete(message.senderPeerId);
    this.stale.add(message.senderPeerId);
  }

  /** Every held message left memory. */
  droppedAll(): void {
    this.namedBy.clear();
    this.stale.clear();
  }

  nameOf(peerId: string): string | undefined {
    const cached = this.remembered.get(peerId);
    if (cached !== undefined) return cached;
    if (this.stale.delete(peerId)) {
      const list = this.held();
      for (let i = list.length - 1; i >= 0; i -= 1) {
        const m = list[i]!;
        if (m.senderPeerId === peerId && m.senderName) {
          this.namedBy.set(peerId, m);
          break;
        }
      }
    }
    return this.namedBy.get(peerId)?.senderName;
  }

  label(peerId: string): string {
    return this.nameOf(peerId) ?? `Unknown (${peerId.slice(-6)})`;
  }
}
