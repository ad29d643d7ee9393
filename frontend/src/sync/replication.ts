/**
 * Replication between the devices of one identity, as one session module:
 * the watermarks loaded at start-up, the catch-up when a proven link of ours
 * opens (the id-based history sync with anyone else), the handlers of
 * `cr-sync-request`, `cr-sync-response` and `cr-sync-push`, and the push
 * after a local change. All of it runs only on links whose device proof
 * verified: the dispatcher drops everything else an unproven link under our
 * own id sends, and the senders see no such link.
 */
import { browserTimers, type TimerHandle, type Timers } from '../net/deps';
import { log as appLog, type CategoryLogger } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import { wire as defaultWire, type Envelope } from '../messaging/envelope';
import type { SessionModule } from '../messaging/sessionModule';
import { CatchUps } from './catchUp';
import type { MergeTarget } from './merge';
import { SyncProgress } from './progress';
import { Responder } from './responder';
import type { SyncLinks } from './syncLinks';
import { Watermarks } from './watermarks';

/** Pushes within this long of each other collapse into one. */
export const PUSH_DEBOUNCE_MS = 200;
const SITE_ID = /^[0-9a-fA-F]{32}$/;

export interface ReplicationDeps {
  call: NativeInvoke;
  /** The senders' view of the links: our own id only once its proof verified. */
  links: SyncLinks;
  store: MergeTarget;
  localPeerId(): string | null;
  /** Our site id once read (null without one). */
  localSiteId(): Promise<string | null>;
  /** The id-based history sync: a `sync-request` to the peer. */
  requestHistory(peerId: string): void;
  timers?: Timers;
  log?: CategoryLogger;
  wire?: (envelope: Envelope) => string;
  count?: (name: CounterName) => void;
  /** A monotonic clock in ms (how often the screens hear of a catch-up's merges). */
  now?: () => number;
}

export interface Replication {
  readonly sessionModule: SessionModule;
  /** Tells our other device, 200 ms after the last local change, that it should ask. */
  pushToOwnDevices(): void;
  /** The messages the running catch-ups brought, once over 200 (the sidebar's line). */
  readonly progress: SyncProgress;
}

export function createReplication(deps: ReplicationDeps): Replication {
  const timers = deps.timers ?? browserTimers;
  const log = deps.log ?? appLog['cr-sync'];
  const wire = deps.wire ?? defaultWire;
  const count = deps.count ?? incrementCounter;
  const watermarks = new Watermarks(deps.call, log);
  const progress = new SyncProgress();
  /** The site id each device on our own id told us, on the link that is open now. */
  const sites = new Map<string, string>();
  let pushTimer: TimerHandle | null = null;

  function ownLinkOpen(): string | null {
    const own = deps.localPeerId();
    return own !== null && deps.links.isLinked(own) ? own : null;
  }

  function pushToOwnDevices(): void {
    if (ownLinkOpen() === null) return;
    if (pushTimer !== null) timers.clearTimeout(pushTimer);
    pushTimer = timers.setTimeout(() => {
      pushTimer = null;
      const own = ownLinkOpen();
      if (own === null) return;
      if (deps.links.send(own, wire({ type: 'cr-sync-push' }))) log.info('pushed sync notification to same-identity device');
    }, PUSH_DEBOUNCE_MS);
  }

  const catchUps = new CatchUps({
    call: deps.call,
    links: deps.links,
    wire: (envelope) => wire(envelope),
    timers,
    log,
    store: deps.store,
    watermarks,
    progress,
    localPeerId: deps.localPeerId,
    localSiteId: deps.localSiteId,
    remoteSiteId: (peerId) => sites.get(peerId),
    requestHistory: deps.requestHistory,
    pushToOwnDevices,
    count,
    now: deps.now,
  });
  const responder = new Responder({
    call: deps.call,
    links: deps.links,
    wire: (envelope) => wire(envelope),
    timers,
    log,
    requestHistory: deps.requestHistory,
  });

  function learnSite(peerId: string, siteId: string | undefined): void {
    if (siteId === undefined || !SITE_ID.test(siteId)) return;
    sites.set(peerId, siteId.toUpperCase());
    catchUps.siteKnown(peerId);
  }

  const sessionModule: SessionModule = {
    handlers: {
      'cr-sync-request': (_ctx, peerId, request) => {
        // Changes go only to our own devices; anyone else is asked for history by ids.
        if (peerId !== deps.localPeerId()) {
          deps.requestHistory(peerId);
          return;
        }
        learnSite(peerId, request.siteId);
        // The answer streams on; the dispatcher need not wait for it.
        void responder.answer(peerId, request);
      },
      'cr-sync-response': (_ctx, peerId, response) => catchUps.receive(peerId, response),
      'cr-sync-push': (_ctx, peerId) => catchUps.start(peerId),
    },
    startup: {
      loadWatermarks: () => watermarks.load(),
    },
    linkOpen: {
      startCatchUp: (peerId) => catchUps.start(peerId),
    },
    linkClose: (peerId) => {
      sites.delete(peerId);
      catchUps.linkClosed(peerId);
      responder.cancel(peerId);
    },
    ownDeviceProven: (peerId, proof) => learnSite(peerId, proof.siteId),
    end: () => {
      if (pushTimer !== null) timers.clearTimeout(pushTimer);
      pushTimer = null;
      responder.cancelAll();
      catchUps.endAll();
    },
  };

  return { sessionModule, pushToOwnDevices, progress };
}
