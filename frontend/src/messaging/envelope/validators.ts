/** The field validators the checks and the handlers share. */

import { MAX_DATE_MS, MAX_ID_LIST } from './limits';

/** A plain object (not null, not an array). */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A field of the object itself; never one inherited from a prototype. */
export function own(record: Record<string, unknown>, key: string): unknown {
  return Object.hasOwn(record, key) ? record[key] : undefined;
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

/** 64 hexadecimal digits in either case (keys and peer ids). */
export function isHex64(value: unknown): value is string {
  return typeof value === 'string' && value.length === 64 && HEX64.test(value);
}

export function isString(value: unknown): value is string {
  return typeof value === 'string';
}

export function isNonEmptyString(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0;
}

export function isBoolean(value: unknown): value is boolean {
  return typeof value === 'boolean';
}

/** A number other than NaN and ±Infinity (`1e400` parses to Infinity). */
export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function isInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value);
}

/** An integer that a number holds exactly, as the native store's 64-bit fields need. */
export function isSafeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value);
}

/**
 * Milliseconds since the epoch that a `Date` can hold: an integer within
 * ±8.64e15. Any safe integer beyond that makes an Invalid Date.
 */
export function isDateTime(value: unknown): value is number {
  return isSafeInteger(value) && Math.abs(value) <= MAX_DATE_MS;
}

/** An array of at most `max` elements, all strings. */
export function isStringArray(value: unknown, max = MAX_ID_LIST): value is string[] {
  if (!Array.isArray(value) || value.length > max) return false;
  for (const item of value) if (typeof item !== 'string') return false;
  return true;
}

/** Absent, or passing `check`. */
export function optional<T>(value: unknown, check: (v: unknown) => v is T): value is T | undefined {
  return value === undefined || check(value);
}
