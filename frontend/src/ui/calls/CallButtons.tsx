import { useChatApi } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';

const noCall = (s: { call: unknown }) => s.call === null;

/** "Audio call" and "Video call" in a linked peer's conversation header, while no call exists. */
export function CallButtons({ peerId, linked }: { peerId: string; linked: boolean }) {
  const calls = useChatApi().calls;
  const idle = useStore(calls?.store ?? idleStore, noCall);
  if (!calls || !linked || !idle) return null;
  return (
    <span className="call-buttons">
      <button type="button" className="text-button" onClick={() => calls.startCall(peerId, 'audio')}>
        Audio call
      </button>
      <button type="button" className="text-button" onClick={() => calls.startCall(peerId, 'video')}>
        Video call
      </button>
    </span>
  );
}

const idleSnapshot = { call: null };
const idleStore = { subscribe: () => () => {}, getSnapshot: () => idleSnapshot };
