/**
 * Answering a `cr-sync-request` from another device of ours: the export is
 * read page by page from the native store and sent in ordered batches, so no
 * whole export is ever held. A request of ours says how many batches it
 * takes (`batches`); the answer then stops there and tells where to go on
 * (`next`). A request that says nothing (a device following the written
 * protocol) gets every batch in a row, paced by what the link has buffered.
 */
import type { Timers } from '../net/deps';
import { errorText } from '../services/commands';
import type { CrChange, NativeInvoke } from '../services/nativeCommands';
import { peerTag, type CategoryLogger } from '../services/logger';
import type { EnvelopeOf } from '../messaging/envelope';
import { batchEnd, completedVersion, responseBudget } from './batches';
import type { SyncLinks } from './syncLinks';

/** Changes read from the native store per call. */
export const EXPORT_PAGE = 4_000;
/** Past this many bytes waiting in the link, the next batch waits. */
export const BUFFERED_HIGH_BYTES = 1024 * 1024;
const BUFFER_POLL_MS = 10;

type Request = EnvelopeOf<'cr-sync-request'>;
type Response = EnvelopeOf<'cr-sync-response'>;

export interface ResponderDeps {
  call: NativeInvoke;
  links: SyncLinks;
  wire(envelope: Response): string;
  timers: Timers;
  log: CategoryLogger;
  /** The export failed: history is asked for by ids instead. */
  requestHistory(peerId: string): void;
  pageSize?: number;
}

interface Job {
  cancelled: boolean;
}

/**
 * The export after a cursor, read a page at a time and held only until sent:
 * at least half a page stays in hand (until the export ends), so a batch is
 * cut by its limits and not by where a page happens to end.
 */
class ExportReader {
  private held: CrChange[] = [];
  private at = 0;
  private ended = false;

  constructor(
    private readonly call: NativeInvoke,
    private readonly peerSiteId: string,
    private cursor: { sinceVersion: number; afterSeq: number | undefined },
    private readonly pageSize: number,
  ) {}

  /** The changes in hand and not taken yet, reading on while fewer than half a page are. */
  async pending(): Promise<readonly CrChange[]> {
    while (!this.ended && this.held.length - this.at < this.pageSize / 2) await this.readPage();
    return this.at === 0 ? this.held : this.held.slice(this.at);
  }

  /** Takes `count` changes of those in hand. */
  take(count: number): CrChange[] {
    const taken = this.held.slice(this.at, this.at + count);
    this.at += count;
    return taken;
  }

  /** The change after those taken, reading ahead when needed; undefined at the end. */
  async following(): Promise<CrChange | undefined> {
    if (this.at >= this.held.length && !this.ended) await this.readPage();
    return this.held[this.at];
  }

  private async readPage(): Promise<void> {
    const page = await this.call('db_get_changes_since', {
      peerSiteId: this.peerSiteId,
      sinceVersion: this.cursor.sinceVersion,
      limit: this.pageSize,
      ...(this.cursor.afterSeq === undefined ? {} : { afterSeq: this.cursor.afterSeq }),
    });
    const read = Array.isArray(page) ? page : [];
    // What was taken is let go here: only the changes not sent yet stay.
    this.held = this.held.slice(this.at).concat(read);
    this.at = 0;
    const last = read.at(-1);
    if (read.length < this.pageSize || !last) this.ended = true;
    if (last) this.cursor = { sinceVersion: last.dbVersion, afterSeq: last.seq };
  }
}

export class Responder {
  private readonly answering = new Map<string, Job>();

  constructor(private readonly deps: ResponderDeps) {}

  /** Starts the answer; an answer still being sent to the peer stops. Resolves when the answer is done. */
  answer(peerId: string, request: Request): Promise<void> {
    this.cancel(peerId);
    const job: Job = { cancelled: false };
    this.answering.set(peerId, job);
    return this.run(peerId, request, job).finally(() => {
      if (this.answering.get(peerId) === job) this.answering.delete(peerId);
    });
  }

  cancel(peerId: string): void {
    const job = this.answering.get(peerId);
    if (job) job.cancelled = true;
    this.answering.delete(peerId);
  }

  cancelAll(): void {
    for (const peerId of [...this.answering.keys()]) this.cancel(peerId);
  }

  private async run(peerId: string, request: Request, job: Job): Promise<void> {
    const { links, log } = this.deps;
    const asked = request.batches;
    const reader = new ExportReader(
      this.deps.call,
      request.siteId,
      { sinceVersion: request.sinceVersion, afterSeq: request.afterSeq },
      this.deps.pageSize ?? EXPORT_PAGE,
    );
    // What the requester holds in full already: below a version it resumes inside, up to one it does not.
    const floor = Math.max(0, request.afterSeq === undefined ? request.sinceVersion : request.sinceVersion - 1);
    let sent = 0;
    let completed = floor;
    try {
      for (;;) {
        if (job.cancelled || !links.isLinked(peerId)) return;
        const pending = await reader.pending();
        if (job.cancelled) return;
        if (pending.length === 0) {
          // Ours learn that the answer is over; a requester following the written protocol gets nothing.
          if (asked !== undefined && sent === 0) this.send(peerId, { type: 'cr-sync-response', changes: [], dbVersion: completed });
          return;
        }
        const budget = responseBudget(links.maxMessageSize?.(peerId));
        const end = batchEnd(pending, 0, budget);
        if (end === 0) {
          const [skipped] = reader.take(1);
          log.warn(`change of ${skipped?.pk.slice(0, 40)} left out of cr-sync-response to ${peerTag(peerId)} — too large for the link`);
          continue;
        }
        const batch = reader.take(end);
        const following = await reader.following();
        if (job.cancelled) return;
        completed = completedVersion(batch.at(-1)!, following, completed);
        sent += 1;
        const response: Response = { type: 'cr-sync-response', changes: batch, dbVersion: completed };
        if (asked !== undefined && following !== undefined) {
          const last = batch.at(-1)!;
          if (sent >= asked) response.next = { sinceVersion: last.dbVersion, afterSeq: last.seq };
          else response.more = true;
        }
        if (!this.send(peerId, response)) return;
        if (following === undefined || response.next) return;
        await this.whileBuffered(peerId, job);
      }
    } catch (reason) {
      log.warn('failed to get changes:', errorText(reason));
      if (!job.cancelled && sent === 0) this.deps.requestHistory(peerId);
    }
  }

  private send(peerId: string, response: Response): boolean {
    return this.deps.links.send(peerId, this.deps.wire(response));
  }

  /** Waits while the link holds more than it should of what we sent. */
  private async whileBuffered(peerId: string, job: Job): Promise<void> {
    const { links, timers } = this.deps;
    while (!job.cancelled && links.isLinked(peerId) && (links.bufferedAmount?.(peerId) ?? 0) > BUFFERED_HIGH_BYTES) {
      await new Promise<void>((resolve) => timers.setTimeout(resolve, BUFFER_POLL_MS));
    }
  }
}
