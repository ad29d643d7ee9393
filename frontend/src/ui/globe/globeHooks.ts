import type { NetworkTopology } from '../../messaging/network';
import { testHooksEnabled } from '../../messaging/testHooks';
import { createSnapshotStore } from '../../services/eventStore';
import type { GlobeScene, GlobeSceneStats } from './globeScene';

/**
 * Hooks the browser tests and the benchmark drive the globe through, on
 * `window.__quorvaneGlobe` when test hooks are on: a map handed to the globe
 * in place of the server's (the client's list limit, for the benchmark), and
 * the renderer's own hover and click hooks run for a named mark.
 */
export interface GlobeTestHooks {
  setTopology(topology: NetworkTopology | null): void;
  /** Null while no globe is shown. */
  stats(): GlobeSceneStats | null;
  screenPoint(kind: 'server' | 'peer', id: string): { x: number; y: number } | null;
  hover(kind: 'server' | 'peer', id: string): boolean;
  click(kind: 'server' | 'peer', id: string): boolean;
  spin(on: boolean): void;
  /**
   * Stops the globe on screen, and every globe shown after it, from drawing
   * frames (software WebGL draws each on the CPU), or lets them draw again.
   */
  hold(on: boolean): void;
}

declare global {
  interface Window {
    __quorvaneGlobe?: GlobeTestHooks;
  }
}

/** The map the tests gave the globe, or null (then the server's is drawn). */
export const testTopology = createSnapshotStore<NetworkTopology | null>(null);

let shown: GlobeScene | null = null;
let held = false;

/** The globe on screen registers here while it is shown. */
export function showingScene(scene: GlobeScene | null): void {
  shown = scene;
  if (held) scene?.pause(true);
}

export function installGlobeTestHooks(): void {
  if (!testHooksEnabled() || window.__quorvaneGlobe) return;
  window.__quorvaneGlobe = {
    setTopology: (topology) => testTopology.set(topology),
    stats: () => shown?.stats() ?? null,
    screenPoint: (kind, id) => shown?.screenPoint(kind, id) ?? null,
    hover: (kind, id) => shown?.hover(kind, id) ?? false,
    click: (kind, id) => shown?.click(kind, id) ?? false,
    spin: (on) => shown?.spin(on),
    hold: (on) => {
      held = on;
      shown?.pause(on);
    },
  };
}
