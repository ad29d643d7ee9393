/** The checks of the group envelopes. */

import type { CheckTable } from './checkResult';
import { MAX_GROUP_MEMBERS } from './limits';
import type { EnvelopeOf, GroupRecord } from './types';
import { isNonEmptyString, isRecord, isString, isStringArray, optional, own } from './validators';

export const GROUP_CHECKS: Pick<CheckTable, 'group-invite' | 'group-member-removed' | 'group-leave'> = {
  'group-invite': (raw) => {
    const group = own(raw, 'group');
    if (!isRecord(group)) return null;
    const id = own(group, 'id');
    const name = own(group, 'name');
    const members = own(group, 'members');
    const creatorPeerId = own(group, 'creatorPeerId');
    const encryptedGroupKey = own(raw, 'encryptedGroupKey');
    const groupKey = own(raw, 'groupKey');
    if (
      !isNonEmptyString(id) ||
      !isNonEmptyString(name) ||
      !isStringArray(members, MAX_GROUP_MEMBERS) ||
      !optional(creatorPeerId, isString) ||
      !optional(encryptedGroupKey, isString) ||
      !optional(groupKey, isString)
    ) {
      return null;
    }
    const record: GroupRecord = { id, name, members: [...members] };
    if (creatorPeerId !== undefined) record.creatorPeerId = creatorPeerId;
    const envelope: EnvelopeOf<'group-invite'> = { type: 'group-invite', group: record };
    if (encryptedGroupKey !== undefined) envelope.encryptedGroupKey = encryptedGroupKey;
    if (groupKey !== undefined) envelope.groupKey = groupKey;
    return envelope;
  },
  'group-member-removed': (raw) => {
    const groupId = own(raw, 'groupId');
    const removedPeerId = own(raw, 'removedPeerId');
    if (!isNonEmptyString(groupId) || !isNonEmptyString(removedPeerId)) return null;
    return { type: 'group-member-removed', groupId, removedPeerId };
  },
  'group-leave': (raw) => {
    const groupId = own(raw, 'groupId');
    return isNonEmptyString(groupId) ? { type: 'group-leave', groupId } : null;
  },
};
