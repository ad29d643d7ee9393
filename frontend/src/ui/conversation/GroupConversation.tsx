import { useCallback, useEffect, useMemo, useState } from 'react';
import { Icon } from '../common/Icon';
import type { SessionState } from '../../messaging/clientSession';
import type { ChatMessage, ConversationSnapshot } from '../../messaging/messageStore';
import { errorText } from '../../services/commands';
import { log } from '../../services/logger';
import { useChatApi, type GroupApi } from '../chat/chatApi';
import { GroupMembers } from '../groups/GroupMembers';
import { useStore } from '../hooks/useStore';
import { Composer } from './Composer';
import { CloseConversationButton, OpenSidebarButton, ReplyPreview } from './ConversationParts';
import { ConversationFallback } from './ConversationFallback';
import { MessageList } from './MessageList';
import { RecordBoundary } from './RecordBoundary';
import { useConversationControls } from './useConversationControls';
import { useOpenedBodies } from './useOpenedBodies';

const selectIdentity = (state: SessionState) => state.identity;
const selectPeers = (state: SessionState) => state.peers;
const wholeConversation = (snapshot: ConversationSnapshot) => snapshot;

export interface GroupConversationProps {
  groupId: string;
  groupApi: GroupApi;
  sidebarOpen: boolean;
  onOpenSidebar(): void;
  onClose(): void;
  /** Opens at this message (a search result chosen in another conversation). */
  openAt?: string;
}

/**
 * A group conversation: header with members, messages, reply preview and composer. A
 * conversation that cannot be drawn shows as such, and the rest of the screen goes on.
 */
export function GroupConversation(props: GroupConversationProps) {
  const name = useStore(props.groupApi.groups, (groups) => groups.find((g) => g.id === props.groupId)?.name ?? '');
  return (
    <RecordBoundary
      what="conversation"
      resetKey={props.groupId}
      fallback={(retry) => <ConversationFallback name={name} onRetry={retry} onClose={props.onClose} />}
    >
      <GroupConversationView {...props} />
    </RecordBoundary>
  );
}

function GroupConversationView({ groupId, groupApi, sidebarOpen, onOpenSidebar, onClose, openAt }: GroupConversationProps) {
  const api = useChatApi();
  const group = useStore(groupApi.groups, (groups) => groups.find((g) => g.id === groupId));
  const identity = useStore(api.session, selectIdentity);
  const peers = useStore(api.session, selectPeers);
  const unread = useStore(api.messages, (state) => state.unread.get(groupId) ?? 0);
  const localId = identity?.public_key ?? '';
  const localName = identity?.display_name ?? 'You';
  // Only this group's changes redraw it: messages elsewhere leave its snapshot as it was.
  const conversation = useMemo(() => api.messages.groupConversation(groupId), [api, groupId]);
  const { messages, version, deleted } = useStore(conversation, wholeConversation);

  const [membersOpen, setMembersOpen] = useState(false);

  const hasKey = group?.hasKey ?? false;
  // Earlier keys stay held for history: a body that did not open is tried again whenever the keys change.
  const keyVersion = hasKey ? (group?.keyVersion ?? 1) : 0;
  const { bodyOf, unopened, shown } = useOpenedBodies(conversation, messages, api.messages, keyVersion);

  const memberName = (peerId: string) =>
    peerId === localId
      ? localName
      : (peers.find((p) => p.peerId === peerId)?.displayName ?? api.messages.peerLabel(peerId));
  // A former id of ours (before a rotation) wrote as we did.
  const isOwnSender = (senderPeerId: string) => senderPeerId === localId || api.messages.currentPeerId(senderPeerId) === localId;
  const nameOf = (m: ChatMessage) => (isOwnSender(m.senderPeerId) ? localName : m.senderName || memberName(m.senderPeerId));

  const controls = useConversationControls({
    api,
    conversationId: groupId,
    localId,
    messages,
    openAt,
    canEdit: (m) => !unopened(m),
    ops: {
      react: (id, emoji) => groupApi.sendGroupReaction(groupId, id, emoji),
      edit: (id, text) => void groupApi.sendGroupEditMessage(groupId, id, text),
      remove: (id) => groupApi.sendGroupDeleteMessage(groupId, id),
      retry: () => {},
    },
  });
  const { reply, setReply } = controls;

  const markRead = useCallback(() => {
    api.messages.clearUnread(groupId);
    groupApi.sendGroupReadReceipts(groupId);
  }, [api, groupApi, groupId]);
  useEffect(() => {
    window.addEventListener('focus', markRead);
    return () => window.removeEventListener('focus', markRead);
  }, [markRead]);

  if (!group) return null;

  const leave = () => {
    groupApi
      .leaveGroup(groupId)
      .then(onClose)
      .catch((reason: unknown) => log.app.error('failed to leave group', errorText(reason)));
  };

  return (
    <section className="conversation" aria-label={`Group ${group.name}`} onKeyDown={controls.onKeyDown}>
      <header className="conversation-header">
        {!sidebarOpen && <OpenSidebarButton onOpen={onOpenSidebar} />}
        <span className="group-mark large" aria-hidden="true">
          #
        </span>
        <div className="header-title">
          <h2 className="peer-title">{group.name}</h2>
          <div className="header-badges">
            <button type="button" className="text-button" aria-expanded={membersOpen} onClick={() => setMembersOpen((o) => !o)}>
              {`${group.members.length} members`}
            </button>
            {hasKey && (
              <span
                className="encrypted-badge"
                title={
                  'End-to-end encrypted\nShared group key · ChaCha20-Poly1305 AEAD\nOnly group members can read these messages. Key is rotated when members are removed.'
                }
              >
                <Icon name="lock" size={12} />
                encrypted
              </span>
            )}
          </div>
        </div>
        <div className="header-actions">
          <CloseConversationButton onClose={onClose} />
        </div>
      </header>

      {membersOpen && (
        <GroupMembers
          group={group}
          localId={localId}
          nameOf={memberName}
          onRemove={(member) =>
            void groupApi
              .removeGroupMember(groupId, member)
              .catch((reason: unknown) => log.app.error('failed to remove group member', errorText(reason)))
          }
          onLeave={leave}
        />
      )}

      <MessageList
        messages={shown}
        deleted={deleted}
        pendingDeletes={controls.pendingDeletes}
        editingId={controls.editingId}
        unreadFrom={controls.unreadFrom}
        localPeerId={localId}
        isOwnSender={isOwnSender}
        bodyOf={bodyOf}
        unopened={unopened}
        nameOf={nameOf}
        statusOf={(m) => api.messages.messageStatus(m, localId)}
        reactionsOf={(id) => api.messages.reactionsOf(id)}
        reactionVersion={version}
        actions={controls.actions}
        unread={unread}
        onReachBottom={markRead}
        jump={controls.jump}
        empty={<p className="empty-note">No messages yet. Say something to the group.</p>}
      />

      {reply && (
        <ReplyPreview name={isOwnSender(reply.senderPeerId) ? 'yourself' : nameOf(reply)} text={bodyOf(reply)} onCancel={() => setReply(null)} />
      )}
      <Composer
        placeholder={`Message ${group.name}...`}
        onSend={(text) => groupApi.sendGroupMessage(groupId, text, reply?.id)}
        onCleared={() => setReply(null)}
        sendLabel="Send"
        focusSeq={controls.focusSeq}
        draftId={groupId}
        onEditLast={controls.editLast}
      />
    </section>
  );
}
