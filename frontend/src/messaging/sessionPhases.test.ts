import { describe, expect, it } from 'vitest';
import type { CategoryLogger } from '../services/logger';
import { LINK_OPEN_PHASES, type LinkOpenPhase, type SessionModule } from './sessionModule';
import { LinkOpenings, SessionPhases } from './sessionPhases';

function recordingLog(): CategoryLogger & { lines: string[] } {
  const lines: string[] = [];
  const write = (...parts: unknown[]) => void lines.push(parts.map(String).join(' '));
  return { lines, debug: write, info: write, warn: write, error: write } as CategoryLogger & { lines: string[] };
}

/** A module that records every link-open step it runs, as "phase". */
function recorder(seen: string[], overrides: Partial<Record<LinkOpenPhase, () => unknown>> = {}): SessionModule {
  return {
    linkOpen: Object.fromEntries(
      LINK_OPEN_PHASES.map((phase) => [
        phase,
        () => {
          seen.push(phase);
          return overrides[phase]?.();
        },
      ]),
    ),
  };
}

function deferred() {
  let resolve: () => void = () => {};
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe('session phases', () => {
  it('a failing step is logged and the other modules’ steps of the phase still run', async () => {
    const app = recordingLog();
    const webrtc = recordingLog();
    const ran: string[] = [];
    const modules: SessionModule[] = [
      {
        startup: { loadHistory: () => Promise.reject('disk full') },
        linkOpen: {
          sendKeyExchange: () => Promise.reject('signing failed'),
          startCatchUp: () => {
            throw new Error('no store');
          },
        },
      },
      { startup: { loadHistory: () => void ran.push('load') }, linkOpen: { sendKeyExchange: () => void ran.push('key'), startCatchUp: () => void ran.push('catch-up') } },
    ];
    const phases = new SessionPhases(() => modules, { app, webrtc });
    expect(await phases.runStartup(['loadHistory'], () => false)).toBe(true);
    await phases.awaitLinkOpen('sendKeyExchange', 'p');
    phases.startLinkOpen('startCatchUp', 'p');
    expect(ran).toEqual(['load', 'key', 'catch-up']);
    expect(app.lines).toEqual(['start-up step loadHistory failed: disk full']);
    expect(webrtc.lines).toEqual(['onOpen error: signing failed', 'onOpen error: no store']);
  });

  it('the start-up stops at the step during which the session ended', async () => {
    let ended = false;
    const ran: string[] = [];
    const modules: SessionModule[] = [
      { startup: { loadGroups: () => void ran.push('groups') } },
      { startup: { loadGroups: () => void (ended = true), loadHistory: () => void ran.push('history') } },
    ];
    expect(await new SessionPhases(() => modules).runStartup(['loadGroups', 'loadHistory'], () => ended)).toBe(false);
    expect(ran).toEqual(['groups']);
  });
});

describe('a link’s opening', () => {
  function setup(modules: SessionModule[], holds = () => false) {
    const link = {};
    const state = { open: true, held: link as object | undefined };
    const openings = new LinkOpenings({
      phases: new SessionPhases(() => modules),
      heldLink: () => state.held,
      stillOpen: (_peer, l) => state.open && state.held === l,
      gate: { holdsOpening: holds },
    });
    return { openings, state };
  }

  it('runs every phase once per link, the awaited ones first', async () => {
    const seen: string[] = [];
    const { openings } = setup([recorder(seen)]);
    await openings.open('p');
    await openings.open('p');
    openings.resume('p');
    expect(seen).toEqual([...LINK_OPEN_PHASES]);
  });

  it('runs nothing more when the link closes while our key is being signed', async () => {
    const seen: string[] = [];
    const signing = deferred();
    const { openings, state } = setup([recorder(seen, { sendKeyExchange: () => signing.promise })]);
    const opening = openings.open('p');
    state.open = false;
    signing.resolve();
    await opening;
    expect(seen).toEqual(['sendKeyExchange']);
  });

  it('a held link runs the rest on resume, once, and never before its awaited phases are done', async () => {
    const seen: string[] = [];
    let held = true;
    const asked = deferred();
    const proving = deferred();
    const proveOwnDevice = () => {
      asked.resolve();
      return proving.promise;
    };
    const { openings } = setup([recorder(seen, { proveOwnDevice })], () => held);
    const opening = openings.open('p');
    await asked.promise;
    // The other device's proof verified while ours is still being signed: the rest waits for it.
    held = false;
    openings.resume('p');
    expect(seen).toEqual(['sendKeyExchange', 'proveOwnDevice']);
    proving.resolve();
    await opening;
    openings.resume('p');
    expect(seen).toEqual([...LINK_OPEN_PHASES]);
  });

  it('a link the gate holds waits until resumed', async () => {
    const seen: string[] = [];
    let held = true;
    const { openings } = setup([recorder(seen)], () => held);
    await openings.open('p');
    expect(seen).toEqual(['sendKeyExchange', 'proveOwnDevice']);
    held = false;
    openings.resume('p');
    expect(seen).toEqual([...LINK_OPEN_PHASES]);
  });
});
