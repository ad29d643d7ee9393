import type { TimerHandle, Timers } from '../net/deps';
import { log as appLog, peerTag, type CategoryLogger } from '../services/logger';

/** Milliseconds between two runs of the reachability log. */
export const REACHABILITY_INTERVAL_MS = 30_000;
/** Delay after a discovery connection before the reachability log runs. */
export const REACHABILITY_AFTER_CONNECT_MS = 500;

export interface ReachabilityLogDeps {
  timers: Timers;
  acceptedContacts(): readonly string[];
  /** The discovery server lists the peer. */
  isListed(peerId: string): boolean;
  isLinked(peerId: string): boolean;
  /** The discovery connection is up. */
  connected(): boolean;
  log?: CategoryLogger;
}

/**
 * Logs, at debug level, the accepted contacts that the discovery server does
 * not list and that are not linked: every 30 s while connected, and 500 ms
 * after each connection. It changes nothing.
 */
export class ReachabilityLog {
  private timer: TimerHandle | null = null;
  private running = false;
  private readonly log: CategoryLogger;

  constructor(private readonly deps: ReachabilityLogDeps) {
    this.log = deps.log ?? appLog.webrtc;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    const tick = () => {
      this.timer = this.deps.timers.setTimeout(tick, REACHABILITY_INTERVAL_MS);
      if (this.deps.connected()) this.run();
    };
    this.timer = this.deps.timers.setTimeout(tick, REACHABILITY_INTERVAL_MS);
  }

  /** The discovery client connected: the log runs shortly after. */
  afterConnect(): void {
    this.deps.timers.setTimeout(() => {
      if (this.running) this.run();
    }, REACHABILITY_AFTER_CONNECT_MS);
  }

  stop(): void {
    this.running = false;
    if (this.timer !== null) this.deps.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  run(): void {
    let missing = 0;
    for (const peerId of this.deps.acceptedContacts()) {
      if (this.deps.isListed(peerId) || this.deps.isLinked(peerId)) continue;
      missing += 1;
      this.log.debug(`contact ${peerTag(peerId)} not in topology, waiting for discovery`);
    }
    if (missing > 0) this.log.debug(`${missing} contacts not yet reachable via discovery`);
  }
}
