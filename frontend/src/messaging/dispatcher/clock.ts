/** The clocks the limiter and the filter run on. */

/** Milliseconds from some fixed origin; only differences are used. */
export type Clock = () => number;

/** `performance.now`: never stepped by the wall clock. */
export const monotonicClock: Clock = () => performance.now();
