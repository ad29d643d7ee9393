/**
 * The catch-up with another device of ours, one in flight per device: a
 * `cr-sync-request` from our watermark for that device (which waits until
 * the device's site id and ours are known), the batches of its answer merged
 * one by one, a further request where an answer stopped short, and the
 * watermark raised after each batch. Pushes that arrive meanwhile collapse
 * into one more round once it is over. With another user's peer, or without
 * a site id of ours, the catch-up is the id-based history sync.
 */
import type { Timers, TimerHandle } from '../net/deps';
import { peerTag, type CategoryLogger } from '../services/logger';
import type { EnvelopeOf } from '../messaging/envelope';
import type { CounterName } from '../services/usageCounters';
import { MAX_CHANGES_PER_RESPONSE } from './changeChecks';
import { mergeBatch, type MergeTarget } from './merge';
import type { SyncProgress } from './progress';
import type { SyncLinks } from './syncLinks';
import type { Watermarks } from './watermarks';
import type { NativeInvoke } from '../services/nativeCommands';

/** Responses one request of ours takes before it asks again. */
export const BATCHES_PER_REQUEST = 16;
/** A catch-up that hears nothing this long is over (a responder with nothing to send says nothing). */
export const CATCH_UP_IDLE_MS = 15_000;
/** During a catch-up the screens hear of merged messages at most this often (and after its last batch). */
export const SCREEN_UPDATE_MS = 1_000;
/** Tries while the link is not open yet: after 1 s, then 2 s. */
const RETRIES = 3;

type Request = EnvelopeOf<'cr-sync-request'>;
type Response = EnvelopeOf<'cr-sync-response'>;

export interface CatchUpDeps {
  call: NativeInvoke;
  links: SyncLinks;
  wire(envelope: Request): string;
  timers: Timers;
  log: CategoryLogger;
  store: MergeTarget;
  watermarks: Watermarks;
  progress: SyncProgress;
  localPeerId(): string | null;
  /** Our site id once read; null when there is none. */
  localSiteId(): Promise<string | null>;
  /** The site id of the device on our own link, once it said it. */
  remoteSiteId(peerId: string): string | undefined;
  requestHistory(peerId: string): void;
  /** Statuses were marked again: the other devices should ask. */
  pushToOwnDevices(): void;
  count(name: CounterName): void;
  /** A monotonic clock in ms. */
  now?(): number;
}

interface Round {
  /** The device the round asks (its site id). */
  siteId: string;
  /** A push came in meanwhile: one more round after this one. */
  again: boolean;
  /** The lowest version of a change dropped as too long for us: the watermark stays below it. */
  heldAt: number | null;
  idle: TimerHandle | null;
  /**
   * Batches received with `next` and not merged yet. The next window is asked
   * for when such a batch arrives, so the other side reads and sends while we
   * merge; with one window still waiting to be merged, the ask waits for it.
   */
  unmergedNexts: number;
  deferred: { sinceVersion: number; afterSeq: number } | null;
}

export class CatchUps {
  private readonly rounds = new Map<string, Round>();
  /** Devices whose catch-up waits for their site id. */
  private readonly waitingForSite = new Set<string>();
  private readonly mergeQueues = new Map<string, Promise<void>>();
  private lastTold = -Infinity;

  constructor(private readonly deps: CatchUpDeps) {}

  /** `startCatchUp`: link open (after its proof, on our own id) and each `cr-sync-push`. */
  async start(peerId: string, attempt = 1): Promise<void> {
    const { deps } = this;
    if (peerId !== deps.localPeerId()) {
      deps.requestHistory(peerId);
      return;
    }
    const round = this.rounds.get(peerId);
    if (round) {
      round.again = true;
      return;
    }
    const local = await deps.localSiteId();
    if (local === null) {
      deps.requestHistory(peerId);
      return;
    }
    if (!deps.links.isLinked(peerId)) {
      if (attempt < RETRIES) deps.timers.setTimeout(() => void this.start(peerId, attempt + 1), 1_000 * 2 ** (attempt - 1));
      return;
    }
    const remote = deps.remoteSiteId(peerId);
    if (remote === undefined) {
      this.waitingForSite.add(peerId);
      deps.log.debug(`catch-up with ${peerTag(peerId)} waits for its site id`);
      return;
    }
    if (this.rounds.has(peerId)) return;
    this.open(peerId, local, remote);
  }

  /** The device told us its site id: a catch-up waiting for it starts. */
  siteKnown(peerId: string): void {
    if (this.waitingForSite.delete(peerId)) void this.start(peerId);
  }

  /** A batch of an answer (or an answer of a device following the written protocol). */
  receive(peerId: string, response: Response): Promise<void> {
    const round = this.rounds.get(peerId);
    if (round && response.next && peerId === this.deps.localPeerId() && response.changes.length <= MAX_CHANGES_PER_RESPONSE) {
      round.unmergedNexts += 1;
      if (round.unmergedNexts === 1) void this.askFrom(peerId, round, response.next);
      else round.deferred = response.next;
    }
    const previous = this.mergeQueues.get(peerId) ?? Promise.resolve();
    const next = previous.then(() => this.merge(peerId, response));
    const tail = next.catch(() => undefined);
    this.mergeQueues.set(peerId, tail);
    void tail.then(() => {
      if (this.mergeQueues.get(peerId) === tail) this.mergeQueues.delete(peerId);
    });
    return next;
  }

  linkClosed(peerId: string): void {
    this.waitingForSite.delete(peerId);
    const round = this.rounds.get(peerId);
    if (round) this.finish(peerId, round, false);
  }

  endAll(): void {
    for (const [peerId, round] of [...this.rounds]) this.finish(peerId, round, false);
  }

  private open(peerId: string, local: string, remote: string): void {
    const round: Round = { siteId: remote, again: false, heldAt: null, idle: null, unmergedNexts: 0, deferred: null };
    this.rounds.set(peerId, round);
    this.deps.progress.begin();
    this.ask(peerId, round, local, { sinceVersion: this.deps.watermarks.get(peerId, remote) });
  }

  private ask(peerId: string, round: Round, local: string, from: { sinceVersion: number; afterSeq?: number }): void {
    const request: Request = { type: 'cr-sync-request', siteId: local, sinceVersion: from.sinceVersion, batches: BATCHES_PER_REQUEST };
    if (from.afterSeq !== undefined) request.afterSeq = from.afterSeq;
    if (!this.deps.links.send(peerId, this.deps.wire(request))) {
      this.finish(peerId, round, false);
      return;
    }
    this.deps.log.debug(`cr-sync-request to ${peerTag(peerId)} from version ${from.sinceVersion}`);
    this.armIdle(peerId, round);
  }

  private armIdle(peerId: string, round: Round): void {
    if (round.idle !== null) this.deps.timers.clearTimeout(round.idle);
    round.idle = this.deps.timers.setTimeout(() => {
      round.idle = null;
      if (this.rounds.get(peerId) === round) this.finish(peerId, round, true);
    }, CATCH_UP_IDLE_MS);
  }

  private finish(peerId: string, round: Round, mayGoAgain: boolean): void {
    if (this.rounds.get(peerId) !== round) return;
    this.deps.store.tellMerged();
    if (round.idle !== null) this.deps.timers.clearTimeout(round.idle);
    this.rounds.delete(peerId);
    this.deps.progress.end();
    if (mayGoAgain && round.again) void this.start(peerId);
  }

  private async merge(peerId: string, response: Response): Promise<void> {
    const { deps } = this;
    const tag = peerTag(peerId);
    if (peerId !== deps.localPeerId()) {
      deps.log.warn('rejected invalid cr-sync-response from', tag);
      deps.count('webrtc.rejected');
      return;
    }
    const round = this.rounds.get(peerId);
    if (round) this.armIdle(peerId, round);
    if (response.changes.length > MAX_CHANGES_PER_RESPONSE) {
      deps.log.warn(`rejected oversized cr-sync-response (${response.changes.length} changes) from ${tag}`);
      if (round) this.finish(peerId, round, true);
      return;
    }
    const now = (deps.now ?? (() => performance.now()))();
    // A batch that may not be the last is told to the screens only now and then.
    const tell = !round || (response.more !== true && !response.next) || now - this.lastTold >= SCREEN_UPDATE_MS;
    if (tell) this.lastTold = now;
    const result = await mergeBatch({ call: deps.call, store: deps.store, log: deps.log }, peerId, response.changes, tell);
    const { checked, outcome } = result;
    if (outcome.added + outcome.updated + outcome.deleted > 0) {
      deps.log.info(
        `merged ${checked.changes.length} changes from ${tag}: ${outcome.added} new, ${outcome.updated} changed, ${outcome.deleted} deleted messages`,
      );
    }
    if (result.remarked > 0) {
      deps.log.info(`marked ${result.remarked} messages again with the higher status a merge had lowered`);
      deps.pushToOwnDevices();
    }
    // Counted by the rows the changes make: a message the store had let go of and shows again is not new.
    if (result.merged) deps.progress.add(checked.created);
    if (result.merged) this.raiseWatermark(peerId, round, response, checked);
    if (!round || this.rounds.get(peerId) !== round) return;
    if (!result.merged) {
      this.finish(peerId, round, true);
      return;
    }
    if (response.next) {
      round.unmergedNexts = Math.max(0, round.unmergedNexts - 1);
      const deferred = round.deferred;
      if (deferred && round.unmergedNexts <= 1) {
        round.deferred = null;
        await this.askFrom(peerId, round, deferred);
      }
      return;
    }
    if (response.more !== true) this.finish(peerId, round, true);
  }

  private async askFrom(peerId: string, round: Round, from: { sinceVersion: number; afterSeq: number }): Promise<void> {
    const local = await this.deps.localSiteId();
    if (local !== null && this.rounds.get(peerId) === round) this.ask(peerId, round, local, from);
  }

  /**
   * Ours say in `dbVersion` the highest version the batch completes; a device
   * that always sends 0 has sent everything in one, up to its newest change.
   */
  private raiseWatermark(peerId: string, round: Round | undefined, response: Response, checked: { highestVersion: number; heldAt: number | null }): void {
    const siteId = round?.siteId ?? this.deps.remoteSiteId(peerId);
    if (siteId === undefined) return;
    let version = response.dbVersion !== undefined && response.dbVersion > 0 ? response.dbVersion : checked.highestVersion;
    if (round && checked.heldAt !== null) round.heldAt = round.heldAt === null ? checked.heldAt : Math.min(round.heldAt, checked.heldAt);
    const heldAt = round ? round.heldAt : checked.heldAt;
    if (heldAt !== null) version = Math.min(version, heldAt - 1);
    this.deps.watermarks.raise(peerId, siteId, version);
  }
}
