import { useMemo, useState, type ReactNode } from 'react';
import { ChatApiProvider, useChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';
import { AddContactDialog } from './AddContactDialog';
import { PeerInfoDialog } from './PeerInfoDialog';
import { SafetyNumberDialog } from './SafetyNumberDialog';
import { peerNameOf, useContacts } from './useTrust';

type Open = { kind: 'add' } | { kind: 'info'; peerId: string } | { kind: 'safety'; peerId: string } | null;

/**
 * Holds the contact and trust dialogs of the main screen: the screens below
 * open them through the chat interface's `openAddContact` and
 * `openPeerInfo`, and one dialog shows at a time.
 */
export function TrustDialogs({ children }: { children: ReactNode }) {
  const api = useChatApi();
  const [open, setOpen] = useState<Open>(null);
  const localId = useStore(api.session, (s) => s.identity?.public_key ?? '');
  const contacts = useContacts(api);

  const withDialogs = useMemo(
    () =>
      api.trust
        ? { ...api, openAddContact: () => setOpen({ kind: 'add' }), openPeerInfo: (peerId: string) => setOpen({ kind: 'info', peerId }) }
        : api,
    [api],
  );
  const close = () => setOpen(null);
  const trust = api.trust;

  let dialog: ReactNode = null;
  if (open?.kind === 'add' && trust) {
    dialog = <AddContactDialog onSend={(peerId) => void trust.sendContactRequest(peerId)} onClose={close} />;
  } else if (open?.kind === 'info') {
    dialog = <PeerInfoDialog peerId={open.peerId} onClose={close} onVerify={() => setOpen({ kind: 'safety', peerId: open.peerId })} />;
  } else if (open?.kind === 'safety' && localId) {
    dialog = (
      <SafetyNumberDialog
        localPeerId={localId}
        peerId={open.peerId}
        peerName={peerNameOf(api, api.session.getSnapshot(), contacts, open.peerId)}
        onClose={() => setOpen({ kind: 'info', peerId: open.peerId })}
      />
    );
  }

  return (
    <ChatApiProvider api={withDialogs}>
      {children}
      {dialog}
    </ChatApiProvider>
  );
}
