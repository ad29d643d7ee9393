import { createSnapshotStore, type ReadableStore } from './eventStore';

/**
 * Whether native commands reach the core at all, apart from what each
 * command answers: the transports report it (a command's own error text is
 * an answer, so the core is reached), the screens observe it.
 */
export interface CoreLink extends ReadableStore<boolean> {
  /** A call came back with the core's answer, or the channel opened. */
  reached(): void;
  /** The channel to the core is gone: the bridge's socket closed and would not open again, or the shell's channel failed. */
  lost(): void;
}

/** A link state of its own (tests, one per transport under test). */
export function createCoreLink(): CoreLink {
  const lost = createSnapshotStore(false);
  return {
    subscribe: lost.subscribe,
    getSnapshot: lost.getSnapshot,
    reached: () => lost.set(false),
    lost: () => lost.set(true),
  };
}

/** The application's link to its core; its snapshot is true while the core is lost. */
export const coreLink: CoreLink = createCoreLink();
