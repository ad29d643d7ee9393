import type { TimerHandle, Timers } from '../deps';

/** Most peer ids a watch list may hold (the server refuses longer lists). */
export const MAX_WATCH_IDS = 5000;
/** Ids per `watch` message: 900 ids of 64 digits keep a message well inside one signalling text. */
export const WATCH_PART_SIZE = 900;
/** The server takes at most 10 updates in 10 s; we send at most one a second. */
export const WATCH_COOLDOWN_MS = 1000;

const PEER_ID = /^[0-9a-f]{64}$/;

/** Our own id first, then the others once each in lower case; anything that is not a peer id is left out. */
export function normalizeWatchList(ownId: string, ids: Iterable<string>): string[] {
  const out = new Set<string>();
  const own = ownId.toLowerCase();
  if (PEER_ID.test(own)) out.add(own);
  for (const id of ids) {
    if (out.size >= MAX_WATCH_IDS) break;
    const lower = typeof id === 'string' ? id.toLowerCase() : '';
    if (PEER_ID.test(lower)) out.add(lower);
  }
  return [...out];
}

/** The `watch` messages of a list: parts of WATCH_PART_SIZE ids, every part but the last marked `more`. */
export function watchMessages(ids: readonly string[]): object[] {
  const messages: object[] = [];
  for (let start = 0; start === 0 || start < ids.length; start += WATCH_PART_SIZE) {
    const peers = ids.slice(start, start + WATCH_PART_SIZE);
    const more = start + WATCH_PART_SIZE < ids.length;
    messages.push(more ? { type: 'watch', peers, more: true } : { type: 'watch', peers });
  }
  return messages;
}

/**
 * Keeps the server told which peers we care about: nothing until the server
 * of the current socket offers the feature, then the whole list, and again
 * whenever it changes (at most once per cooldown, the latest list winning).
 */
export class WatchListSender {
  private ids: string[] | null = null;
  private sentKey: string | null = null;
  private offered = false;
  private cooldown: TimerHandle | null = null;
  private dirty = false;

  constructor(
    private readonly timers: Timers,
    private readonly send: (messages: object[]) => void,
    private readonly cooldownMs = WATCH_COOLDOWN_MS,
  ) {}

  /** The list to watch (already in normal form). */
  set(ids: string[]): void {
    this.ids = ids;
    if (!this.offered) return;
    if (this.cooldown !== null) {
      this.dirty = true;
      return;
    }
    this.flush();
  }

  /** The current socket's server offers watch lists: it gets ours at once. */
  offer(): void {
    this.offered = true;
    this.sentKey = null;
    this.flush();
  }

  /** A new socket: nothing is sent on it until its server offers the feature. */
  reset(): void {
    this.offered = false;
    this.sentKey = null;
    this.dirty = false;
    if (this.cooldown !== null) this.timers.clearTimeout(this.cooldown);
    this.cooldown = null;
  }

  private flush(): void {
    if (!this.offered || this.ids === null) return;
    const key = this.ids.join(',');
    if (key === this.sentKey) return;
    this.send(watchMessages(this.ids));
    this.sentKey = key;
    this.dirty = false;
    this.cooldown = this.timers.setTimeout(() => {
      this.cooldown = null;
      if (this.dirty) this.flush();
    }, this.cooldownMs);
  }
}
