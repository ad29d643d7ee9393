import type { CloseReason } from '../net/peer/connectionManager';
import { errorText } from '../services/commands';
import { log as appLog, type CategoryLogger } from '../services/logger';
import {
  AWAITED_LINK_OPEN_PHASES,
  LINK_OPEN_PHASES,
  type LinkOpenPhase,
  type SessionModule,
  type StartupPhase,
} from './sessionModule';

export interface PhaseLoggers {
  app: CategoryLogger;
  webrtc: CategoryLogger;
}

/**
 * Runs the modules' steps of one phase in module order. A failing step is
 * logged and the others go on: one module's fault never stops the start-up
 * or a link's opening.
 */
export class SessionPhases {
  private readonly log: PhaseLoggers;

  constructor(
    private readonly modules: () => readonly SessionModule[],
    log: Partial<PhaseLoggers> = {},
  ) {
    this.log = { app: log.app ?? appLog.app, webrtc: log.webrtc ?? appLog.webrtc };
  }

  /** The start-up phases in order, each step awaited; false when `ended` turned true on the way. */
  async runStartup(phases: readonly StartupPhase[], ended: () => boolean): Promise<boolean> {
    for (const phase of phases) {
      for (const module of this.modules()) {
        const step = module.startup?.[phase];
        if (!step) continue;
        try {
          await step();
        } catch (reason) {
          this.log.app.warn(`start-up step ${phase} failed:`, errorText(reason));
        }
        if (ended()) return false;
      }
    }
    return !ended();
  }

  /** Runs one link-open phase and waits for every step of it. */
  async awaitLinkOpen(phase: LinkOpenPhase, peerId: string): Promise<void> {
    for (const module of this.modules()) {
      const step = module.linkOpen?.[phase];
      if (!step) continue;
      try {
        await step(peerId);
      } catch (reason) {
        this.log.webrtc.error('onOpen error:', errorText(reason));
      }
    }
  }

  /** Starts one link-open phase's steps without waiting for them. */
  startLinkOpen(phase: LinkOpenPhase, peerId: string): void {
    for (const module of this.modules()) {
      const step = module.linkOpen?.[phase];
      if (!step) continue;
      try {
        const result = step(peerId);
        if (result instanceof Promise) result.catch((reason: unknown) => this.log.webrtc.error('onOpen error:', errorText(reason)));
      } catch (reason) {
        this.log.webrtc.error('onOpen error:', errorText(reason));
      }
    }
  }

  linkClose(peerId: string, reason: CloseReason | undefined): void {
    this.each('link-close step failed:', (m) => m.linkClose?.(peerId, reason));
  }

  ownDeviceProven(peerId: string, proof: { siteId?: string }): void {
    this.each('own-device step failed:', (m) => m.ownDeviceProven?.(peerId, proof));
  }

  track(peerId: string, event: RTCTrackEvent): void {
    this.each('track handler failed:', (m) => m.onTrack?.(peerId, event));
  }

  begin(): void {
    this.each('session module failed to begin:', (m) => m.begin?.());
  }

  /** Ends the modules in the reverse of their order. */
  end(): void {
    for (const module of [...this.modules()].reverse()) {
      try {
        module.end?.();
      } catch (reason) {
        this.log.app.error('session module failed to end:', errorText(reason));
      }
    }
  }

  private each(failure: string, run: (module: SessionModule) => void): void {
    for (const module of this.modules()) {
      try {
        run(module);
      } catch (reason) {
        this.log.webrtc.error(failure, errorText(reason));
      }
    }
  }
}

/** Whether a link's opening may go past the awaited phases now. */
export interface OpeningGate {
  /** True when the remaining phases must wait: `LinkOpenings.resume` runs them later. */
  holdsOpening(peerId: string): boolean;
}

interface Opening {
  awaitedDone: boolean;
  restStarted: boolean;
}

export interface LinkOpeningsDeps {
  phases: SessionPhases;
  /** The link held for the peer, open or not. */
  heldLink(peerId: string): object | undefined;
  /** The held link is this one, still open, and the session runs. */
  stillOpen(peerId: string, link: object): boolean;
  gate: OpeningGate;
}

/**
 * The link-open phases of each link, once per link: the awaited ones first
 * (our key, then a device proof), then, unless the gate holds the link, the
 * others in order.
 */
export class LinkOpenings {
  private readonly openings = new WeakMap<object, Opening>();

  constructor(private readonly deps: LinkOpeningsDeps) {}

  async open(peerId: string): Promise<void> {
    const link = this.deps.heldLink(peerId);
    if (!link || this.openings.has(link)) return;
    const opening: Opening = { awaitedDone: false, restStarted: false };
    this.openings.set(link, opening);
    for (const phase of AWAITED_LINK_OPEN_PHASES) {
      await this.deps.phases.awaitLinkOpen(phase, peerId);
      if (!this.deps.stillOpen(peerId, link)) return;
    }
    opening.awaitedDone = true;
    if (this.deps.gate.holdsOpening(peerId)) return;
    this.runRest(peerId, opening);
  }

  /** The gate let the peer's link through: its other phases start now, or right after the awaited ones. */
  resume(peerId: string): void {
    const link = this.deps.heldLink(peerId);
    const opening = link ? this.openings.get(link) : undefined;
    if (!link || !opening?.awaitedDone || !this.deps.stillOpen(peerId, link)) return;
    this.runRest(peerId, opening);
  }

  private runRest(peerId: string, opening: Opening): void {
    if (opening.restStarted) return;
    opening.restStarted = true;
    for (const phase of LINK_OPEN_PHASES) {
      if (!AWAITED_LINK_OPEN_PHASES.includes(phase)) this.deps.phases.startLinkOpen(phase, peerId);
    }
  }
}
