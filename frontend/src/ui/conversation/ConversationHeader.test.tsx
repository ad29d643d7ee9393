import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BOB, fakeChat, ME, renderWith, seqId } from '../testing/fakeChatApi';
import { DirectConversation } from './DirectConversation';

describe('direct conversation header', () => {
  afterEach(cleanup);

  it('shows the link state, the peer version and the bot mark, and offers the sidebar when collapsed', () => {
    const chat = fakeChat();
    chat.bots.add(BOB);
    chat.api.peerVersion = () => '0.4.5';
    const onOpenSidebar = vi.fn();
    renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen={false} onOpenSidebar={onOpenSidebar} onClose={() => {}} />);
    expect(screen.getByText('offline')).toBeTruthy();
    expect(screen.getByText('v0.4.5')).toBeTruthy();
    expect(screen.getByText('bot')).toBeTruthy();
    expect(document.querySelector('.conversation-header [data-dot]')!.getAttribute('data-dot')).toBe('unlinked');
    act(() => chat.session.update((s) => ({ ...s, connectedPeerIds: new Set([BOB]) })));
    expect(screen.queryByText('offline')).toBeNull();
    expect(document.querySelector('.conversation-header [data-dot]')!.getAttribute('data-dot')).toBe('linked');
    fireEvent.click(screen.getByRole('button', { name: 'Open sidebar' }));
    expect(onOpenSidebar).toHaveBeenCalled();
  });

  it('clears the chat only after "yes"', async () => {
    const chat = fakeChat();
    chat.add({ id: seqId(1) });
    chat.add({ id: seqId(2), senderPeerId: ME, recipientPeerId: BOB });
    renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Clear chat' }));
    fireEvent.click(screen.getByRole('button', { name: 'No' }));
    expect(screen.getAllByTestId('message')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Clear chat' }));
    expect(screen.getByText('delete?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await waitFor(() => expect(screen.getByText('No messages yet. Say something.')).toBeTruthy());
    await waitFor(() => expect(chat.db.callsOf('db_delete_messages_for_peer')).toEqual([{ peerId1: ME, peerId2: BOB }]));
  });
});
