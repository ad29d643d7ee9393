import { createEventStore, type ReadableStore } from '../../services/eventStore';
import { conversationKey } from './records';
import type { StoreParts } from './storeParts';
import type { ConversationSnapshot } from './types';

/**
 * When an id comes to stand for another (an identity rotation), every
 * conversation is filed again by the ids of today; stored rows are not
 * touched. The direct conversations handed out here follow their pair of ids
 * into the new id's conversation.
 */
export class Refiling {
  /** Told once the conversations were filed again. */
  private readonly refiled = createEventStore();
  private readonly pairViews = new Map<string, ReadableStore<ConversationSnapshot>>();

  constructor(private readonly parts: Pick<StoreParts, 'index' | 'views' | 'marks'>) {}

  /** Files messages and deletion marks again; the unread counts by today's ids, or null when none moved. */
  refile(unread: ReadonlyMap<string, number>): Map<string, number> | null {
    const { index, marks } = this.parts;
    index.refile();
    marks.refile();
    let moved: Map<string, number> | null = null;
    for (const [id, n] of unread) {
      const current = index.currentId(id);
      if (current === id) continue;
      moved ??= new Map(unread);
      moved.delete(id);
      moved.set(current, (moved.get(current) ?? 0) + n);
    }
    return moved;
  }

  /** Tells the followed conversations, after the store announced the change. */
  announce(): void {
    this.refiled.notify();
  }

  /** The direct conversation of a pair of ids, the same object every time, following the pair when an id rotates. */
  direct(localPeerId: string, peerId: string): ReadableStore<ConversationSnapshot> {
    const pair = conversationKey(localPeerId, peerId);
    let observed = this.pairViews.get(pair);
    if (!observed) {
      observed = this.follow(() => this.parts.index.directKey(localPeerId, peerId));
      this.pairViews.set(pair, observed);
    }
    return observed;
  }

  private follow(keyOf: () => string): ReadableStore<ConversationSnapshot> {
    const { views } = this.parts;
    return {
      getSnapshot: () => views.snapshot(keyOf()),
      subscribe: (callback) => {
        let key = keyOf();
        let unsubscribe = views.observe(key).subscribe(callback);
        const unfollow = this.refiled.subscribe(() => {
          const next = keyOf();
          if (next !== key) {
            unsubscribe();
            key = next;
            unsubscribe = views.observe(key).subscribe(callback);
          }
          callback();
        });
        return () => {
          unfollow();
          unsubscribe();
        };
      },
    };
  }
}
