import { useState } from 'react';
import type { GroupInfo } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { ConfirmInline } from '../conversation/ConversationParts';
import './groups.css';

export interface GroupMembersProps {
  group: GroupInfo;
  localId: string;
  nameOf(peerId: string): string;
  onRemove(peerId: string): void;
  /** The user confirmed leaving. */
  onLeave(): void;
}

/**
 * The member list of a group screen. Only the group's recorded creator
 * removes members, so only the creator sees "Remove" (for every member but
 * itself); a group without a recorded creator shows none. "Leave group"
 * asks first.
 */
export function GroupMembers({ group, localId, nameOf, onRemove, onLeave }: GroupMembersProps) {
  const [confirmLeave, setConfirmLeave] = useState(false);
  const creator = group.creatorPeerId !== undefined && group.creatorPeerId === localId;
  return (
    <div className="member-list" aria-label="Members">
      <ul>
        {group.members.map((member) => (
          <li key={member} data-testid="group-member" data-peer-id={member}>
            <Avatar peerId={member} size={20} />
            <span className="member-name">{nameOf(member)}</span>
            {creator && member !== localId && (
              <button
                type="button"
                className="text-button danger"
                aria-label={`Remove ${nameOf(member)}`}
                onClick={() => onRemove(member)}
              >
                Remove
              </button>
            )}
          </li>
        ))}
      </ul>
      {confirmLeave ? (
        <ConfirmInline
          question="Leave this group?"
          onYes={() => {
            setConfirmLeave(false);
            onLeave();
          }}
          onNo={() => setConfirmLeave(false)}
        />
      ) : (
        <button type="button" className="text-button danger" onClick={() => setConfirmLeave(true)}>
          Leave group
        </button>
      )}
    </div>
  );
}
