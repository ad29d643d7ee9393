/** Containers that keep at most a fixed number of entries, dropping the oldest-inserted first. */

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
