/** The checks of presence and of the known-server list. */

import { isValidServerUrl } from '../../net/discovery/serverUrl';
import type { CheckTable } from './checkResult';
import { MAX_KNOWN_SERVER_URLS } from './limits';
import { isStringArray, own } from './validators';

/** The `urls` of a `known-servers` envelope: null unless an array of at most 100 strings; then the valid ones. */
export function validServerUrls(value: unknown): string[] | null {
  if (!isStringArray(value, MAX_KNOWN_SERVER_URLS)) return null;
  return value.filter(isValidServerUrl);
}

export const NETWORK_CHECKS: Pick<CheckTable, 'presence' | 'known-servers'> = {
  presence: (raw) => {
    const status = own(raw, 'status');
    if (status !== 'online' && status !== 'away') return null;
    if (!Object.hasOwn(raw, 'isBot')) return { type: 'presence', status };
    return { type: 'presence', status, isBot: own(raw, 'isBot') === true };
  },
  'known-servers': (raw) => {
    const urls = validServerUrls(own(raw, 'urls'));
    return urls !== null && urls.length > 0 ? { type: 'known-servers', urls } : null;
  },
};
