/** The call envelopes: the calls module checks their fields itself; voice ones pass on whole. */

import type { CheckTable } from './checkResult';
import { own } from './validators';

export const CALL_CHECKS: Pick<CheckTable, 'call-offer' | 'call-answer' | 'call-end' | 'screen-share' | 'voice-sdp' | 'voice-ice'> = {
  'call-offer': (raw) => ({ type: 'call-offer', mediaType: own(raw, 'mediaType') }),
  'call-answer': (raw) => ({ type: 'call-answer', accepted: own(raw, 'accepted') }),
  'call-end': () => ({ type: 'call-end' }),
  'screen-share': (raw) => ({ type: 'screen-share', sharing: own(raw, 'sharing') }),
  'voice-sdp': (raw) => ({ ...raw, type: 'voice-sdp' }),
  'voice-ice': (raw) => ({ ...raw, type: 'voice-ice' }),
};
