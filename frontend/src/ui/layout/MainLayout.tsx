import { useCallback, useEffect, useRef, useState } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import type { MessageStoreState } from '../../messaging/messageStore';
import { groupsOf, useChatApi } from '../chat/chatApi';
import type { ConversationPlace } from '../conversation/conversationPlaces';
import { DirectConversation } from '../conversation/DirectConversation';
import { GroupConversation } from '../conversation/GroupConversation';
import { NodeScreen } from '../network/NodeScreen';
import { useStore } from '../hooks/useStore';
import { shortPeerId } from '../../services/shortPeerId';
import { SettingsScreen } from '../settings/SettingsScreen';
import { Sidebar, type Selection } from '../sidebar/Sidebar';
import { useBlocked } from '../sidebar/useConversationLists';
import { rememberIdentity } from '../unlock/rememberedIdentity';
import { WelcomePanel } from '../welcome/WelcomePanel';
import { NARROW_WIDTH, storedSidebarOpen, storeSidebarOpen } from './sidebarState';
import { useJump } from './useJump';
import { unreadTotal, useUnreadTitle } from './windowTitle';
import './theme.css';

function useNarrow(): boolean {
  const query = `(max-width: ${NARROW_WIDTH - 0.02}px)`;
  const read = () => (typeof window.matchMedia === 'function' ? window.matchMedia(query).matches : window.innerWidth < NARROW_WIDTH);
  const [narrow, setNarrow] = useState(read);
  useEffect(() => {
    const update = () => setNarrow(read());
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return narrow;
}

const selectPeers = (state: SessionState) => state.peers;
const selectIdentity = (state: SessionState) => state.identity;
const selectUnread = (state: MessageStoreState) => state.unread;

/**
 * The main screen: the sidebar beside the main area, which shows the
 * settings, a conversation or the welcome panel.
 */
export function MainLayout() {
  const api = useChatApi();
  const narrow = useNarrow();
  const [sidebarOpen, setSidebarOpen] = useState(storedSidebarOpen);
  const [selection, setSelection] = useState<Selection>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // The message a conversation opens at, when it was opened from a search result.
  const [openAt, setOpenAt] = useState<{ id: string; messageId: string } | null>(null);
  const peers = useStore(api.session, selectPeers);
  const identity = useStore(api.session, selectIdentity);
  const groups = useStore(groupsOf(api), (g) => g);
  const unread = useStore(api.messages, selectUnread);
  const blocked = useBlocked(api);
  useUnreadTitle(unreadTotal(unread, selection?.id, blocked));
  // The unlock screen names the identity it unlocks by what the main screen last showed.
  useEffect(() => {
    if (identity) rememberIdentity(identity);
  }, [identity]);

  const toggleSidebar = useCallback((open: boolean) => {
    setSidebarOpen(open);
    storeSidebarOpen(open);
  }, []);
  // On a narrow window choosing something hides the sidebar without storing that.
  const afterChoice = () => {
    if (narrow) setSidebarOpen(false);
  };
  const selectPeer = (id: string) => {
    setSelection({ kind: 'peer', id });
    setOpenAt(null);
    setSettingsOpen(false);
    afterChoice();
  };
  const selectGroup = (id: string) => {
    setSelection({ kind: 'group', id });
    setOpenAt(null);
    setSettingsOpen(false);
    afterChoice();
  };
  const selectNode = (url: string) => {
    setSelection({ kind: 'node', id: url });
    setOpenAt(null);
    setSettingsOpen(false);
    afterChoice();
  };
  const openSettings = () => {
    setSelection(null);
    setSettingsOpen(true);
    afterChoice();
  };
  const openConversationAt = (place: ConversationPlace, messageId: string) => {
    if (place.kind === 'peer') selectPeer(place.id);
    else selectGroup(place.id);
    setOpenAt({ id: place.id, messageId });
  };
  const openedAt = (id: string) => (openAt?.id === id ? openAt.messageId : undefined);
  const close = () => setSelection(null);
  const openSidebar = () => toggleSidebar(true);
  const mainRef = useRef<HTMLElement>(null);
  const jump = useJump({ sidebarOpen, setSidebarOpen, main: mainRef });

  let main;
  if (settingsOpen) {
    main = <SettingsScreen onClose={() => setSettingsOpen(false)} sidebarOpen={sidebarOpen} onOpenSidebar={openSidebar} />;
  } else if (selection?.kind === 'node') {
    main = <NodeScreen key={selection.id} url={selection.id} sidebarOpen={sidebarOpen} onOpenSidebar={openSidebar} onClose={close} />;
  } else if (selection?.kind === 'peer' && identity) {
    const present = peers.find((p) => p.peerId === selection.id);
    const name = present?.displayName ?? api.messages.displayNameOf(selection.id) ?? shortPeerId(selection.id);
    main = (
      <DirectConversation
        key={selection.id}
        peerId={selection.id}
        peerName={name}
        sidebarOpen={sidebarOpen}
        onOpenSidebar={openSidebar}
        onClose={close}
        openAt={openedAt(selection.id)}
        onOpenConversation={openConversationAt}
      />
    );
  } else if (selection?.kind === 'group' && identity && api.groups && groups.some((g) => g.id === selection.id)) {
    main = (
      <GroupConversation
        key={selection.id}
        groupId={selection.id}
        groupApi={api.groups}
        sidebarOpen={sidebarOpen}
        onOpenSidebar={openSidebar}
        onClose={close}
        openAt={openedAt(selection.id)}
      />
    );
  } else {
    main = <WelcomePanel sidebarOpen={sidebarOpen} onOpenSidebar={openSidebar} onOpenNode={selectNode} onOpenPeer={selectPeer} />;
  }

  return (
    <div className={`app-layout${narrow ? ' narrow' : ''}${sidebarOpen ? ' sidebar-open' : ' sidebar-collapsed'}`}>
      {sidebarOpen && (
        <Sidebar
          selection={selection}
          onSelectPeer={selectPeer}
          onSelectGroup={selectGroup}
          onSelectNode={selectNode}
          onOpenSettings={openSettings}
          onCollapse={() => toggleSidebar(false)}
          jump={jump.seq}
          onOpenJump={jump.open}
          onJumpEnd={jump.end}
        />
      )}
      <main className="main-area" ref={mainRef} tabIndex={-1} hidden={narrow && sidebarOpen}>
        {main}
      </main>
    </div>
  );
}
