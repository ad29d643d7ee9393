/**
 * `checkEnvelope(type, raw, now)`: the check of one parsed envelope of a
 * known type, by the table of each family's checks. It returns a fresh
 * object holding only the checked fields (never the received object itself,
 * so no unchecked field and no prototype trick reaches a handler), or null
 * when the envelope fails (`IGNORED` for the few failures that are dropped
 * without a log line whatever the type).
 */

import { CALL_CHECKS } from './callChecks';
import type { Check, CheckResult, CheckTable, Raw } from './checkResult';
import { FILE_CHECKS } from './fileChecks';
import { GROUP_CHECKS } from './groupChecks';
import { MESSAGE_CHECKS } from './messageChecks';
import { NETWORK_CHECKS } from './networkChecks';
import { SYNC_CHECKS } from './syncChecks';
import { TRUST_CHECKS } from './trustChecks';
import type { EnvelopeType } from './types';

const CHECKS: CheckTable = {
  ...MESSAGE_CHECKS,
  ...SYNC_CHECKS,
  ...TRUST_CHECKS,
  ...GROUP_CHECKS,
  ...FILE_CHECKS,
  ...CALL_CHECKS,
  ...NETWORK_CHECKS,
};

/**
 * Checks a parsed envelope of a known type. `now` is the wall clock in ms
 * (message ids are dated by the wall clock). Null when the envelope fails;
 * `IGNORED` when it is to be dropped without a log line whatever its type.
 */
export function checkEnvelope<K extends EnvelopeType>(type: K, raw: Raw, now: number): CheckResult<K> {
  return (CHECKS[type] as Check<K>)(raw, now);
}
