import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createTransferManager, type TransferManager } from '../../transfer';
import { FakeCore } from '../../transfer/testing/transferPair';
import { ManualTimers } from '../../testing/manualTimers';
import { DirectConversation } from '../conversation/DirectConversation';
import { BOB, CAROL, fakeChat, ME, renderWith, seqId, type FakeChat } from '../testing/fakeChatApi';
import { formatSize, progressLabel } from './sizes';

/** A chat whose transfer module runs on an in-memory core; what it sends is kept. */
function chatWithTransfers(): { chat: FakeChat; transfers: TransferManager; sent: string[] } {
  const chat = fakeChat({ connectedPeerIds: new Set([BOB]) });
  const sent: string[] = [];
  const transfers = createTransferManager({
    call: new FakeCore().call,
    links: { send: (_peer, text) => (sent.push(text), true), isLinked: () => true, maxMessageSize: () => 262_144 },
    timers: new ManualTimers(),
    localPeerId: () => ME,
    localName: () => 'alice',
    peerName: () => 'bob',
    recordOffer: () => {},
    log: { debug() {}, info() {}, warn() {}, error() {} },
  });
  chat.api.transfers = transfers;
  return { chat, transfers, sent };
}

const offerBody = (fileId: string, fileName = 'report.pdf', fileSize = 2048) => JSON.stringify({ fileId, fileName, fileSize });
const open = (chat: FakeChat) =>
  renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
const cards = () => screen.queryAllByTestId('file-card');

async function offerFrom(transfers: TransferManager, peerId: string, fileId: string) {
  await act(async () => {
    transfers.handlers['file-offer']?.({ localPeerId: ME, ownDeviceProven: () => true }, peerId, {
      type: 'file-offer',
      fileId,
      fileName: 'report.pdf',
      fileSize: 2048,
      fileHash: '',
    });
  });
}

describe('file cards', () => {
  afterEach(cleanup);

  it('an open offer from the peer shows "accept", which starts the receive', async () => {
    const { chat, transfers, sent } = chatWithTransfers();
    await offerFrom(transfers, BOB, 'F1');
    chat.add({ id: seqId(1), body: offerBody('F1'), messageType: 'file-offer' });
    open(chat);
    const card = cards()[0]!;
    expect(card.textContent).toContain('offers a file: report.pdf 2.0 KB');
    await act(async () => fireEvent.click(within(card).getByRole('button', { name: 'accept' })));
    expect(sent).toEqual([JSON.stringify({ type: 'file-accept', fileId: 'F1' })]);
    expect(within(cards()[0]!).getByTestId('transfer-label').textContent).toBe('0%');
  });

  it("a record naming another peer's file shows neither that peer's offer nor its progress", async () => {
    const { chat, transfers } = chatWithTransfers();
    await offerFrom(transfers, CAROL, 'CAROLS');
    // Bob's record carries the id of carol's offer.
    chat.add({ id: seqId(1), body: offerBody('CAROLS'), messageType: 'file-offer' });
    open(chat);
    expect(cards()).toHaveLength(1);
    expect(within(cards()[0]!).queryByRole('button')).toBeNull();
    expect(within(cards()[0]!).queryByTestId('transfer-progress')).toBeNull();
  });

  it.each([
    ['no JSON', 'not json'],
    ['an array', '[1,2]'],
    ['no id', JSON.stringify({ fileName: 'x', fileSize: 1 })],
    ['a size that is no number', JSON.stringify({ fileId: 'F', fileName: 'x', fileSize: '1' })],
    ['null', 'null'],
  ])('a body with %s shows as unreadable, and the rows around it as usual', (_label, body) => {
    const { chat } = chatWithTransfers();
    chat.add({ id: seqId(1), body: 'before' });
    chat.add({ id: seqId(2), body, messageType: 'file-offer' });
    chat.add({ id: seqId(3), body: 'after' });
    open(chat);
    expect(screen.getByText('unreadable file offer')).toBeTruthy();
    expect(screen.getByText('before')).toBeTruthy();
    expect(screen.getByText('after')).toBeTruthy();
  });

  it('one file offered in two records (ours and the peer\u2019s, after a history exchange) is drawn once', () => {
    const { chat } = chatWithTransfers();
    chat.add({ id: seqId(1), body: offerBody('F2'), messageType: 'file-offer' });
    chat.add({ id: seqId(2), body: offerBody('F2'), messageType: 'file-offer', senderPeerId: ME, recipientPeerId: BOB });
    open(chat);
    expect(cards()).toHaveLength(1);
  });
});

describe('what a card says', () => {
  it.each([
    ['complete', 0.3, 'done'],
    ['error', 0.3, 'error'],
    ['interrupted', 0.424, 'paused 42%'],
    ['transferring', 0.425, '43%'],
    ['pending', 0, '0%'],
  ])('%s at %d reads %j', (status, progress, label) => {
    expect(progressLabel(status, progress)).toBe(label);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [200 * 1024 * 1024, '200.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
  ])('%d bytes read %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
