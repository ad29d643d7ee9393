import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
// The store's snapshots are checked as the screens read them, through their own hook.
// eslint-disable-next-line quorvane/import-boundaries
import { useStore } from '../../ui/hooks/useStore';
import { MessageStore, type ChatMessage } from '../messageStore';
import { FakeMessageDb } from '../testing/fakeMessageDb';
import { recordingLogger } from '../testing/recordingLogger';

const ME = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);

function msg(n: number, sender: string): ChatMessage {
  return {
    id: String(n).padStart(26, '0'),
    senderPeerId: sender,
    senderName: 'x',
    recipientPeerId: ME,
    body: `m${n}`,
    timestamp: 1,
    encrypted: false,
    messageType: 'text',
  };
}

describe('MessageStore observed with useStore', () => {
  it('redraws a conversation on its own changes only', async () => {
    const db = new FakeMessageDb();
    const store = new MessageStore({ call: db.call, count: () => {}, log: recordingLogger() });
    let draws = 0;
    function Conversation() {
      const list = useStore(store, () => store.getConversation(ME, BOB));
      draws += 1;
      return <p>{list.map((m) => m.body).join(',')}</p>;
    }
    const { container } = render(<Conversation />);
    expect(draws).toBe(1);
    await act(async () => {
      store.addMessage(msg(1, BOB));
    });
    expect(container.textContent).toBe('m1');
    const after = draws;
    await act(async () => {
      store.addMessage(msg(2, CAROL));
      store.incrementUnread(CAROL);
    });
    expect(draws).toBe(after);
    await act(async () => {
      store.markRead([msg(1, BOB).id]);
    });
    expect(draws).toBe(after + 1);
  });
});
