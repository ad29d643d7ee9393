/** What an envelope check is given and returns. */

import type { EnvelopeOf, EnvelopeType } from './types';

/** A parsed envelope as received: any fields, none of them trusted. */
export type Raw = Record<string, unknown>;

/**
 * The result of a check that drops the envelope without a log line even for
 * a type whose failures are otherwise logged.
 */
export const IGNORED: unique symbol = Symbol('ignored');
export type CheckResult<K extends EnvelopeType> = EnvelopeOf<K> | null | typeof IGNORED;
export type Check<K extends EnvelopeType> = (raw: Raw, now: number) => CheckResult<K>;

/** One check per type: each returns a fresh object of the checked fields only. */
export type CheckTable = { [K in EnvelopeType]: Check<K> };
