import type { ContactDirectory } from '../conversationKit';

/** A contact list for tests: every peer is an accepted contact but the strangers named. */
export class FakeContacts implements ContactDirectory {
  readonly strangers = new Set<string>();
  private readonly listeners = new Set<() => void>();

  isAccepted(peerId: string): boolean {
    return !this.strangers.has(peerId);
  }

  subscribe(listener: () => void): () => void {
    const entry = () => listener();
    this.listeners.add(entry);
    return () => this.listeners.delete(entry);
  }

  /** The stranger becomes an accepted contact, as an answered request makes it. */
  accept(peerId: string): void {
    this.strangers.delete(peerId);
    for (const listener of [...this.listeners]) listener();
  }
}
