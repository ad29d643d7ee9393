import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ActiveCall, CallsSnapshot } from '../../calls';
import { chooseDevice, chosenDevice, loadAudioDevices, newCall } from '../../calls';
import { FakeMedia, FakeMediaStream, FakeMediaTrack } from '../../calls/testing/fakeMedia';
import { createSnapshotStore } from '../../services/eventStore';
import { DirectConversation } from '../conversation/DirectConversation';
import { AudioDevicesSection } from '../settings/AudioDevicesSection';
import { BOB, CAROL, fakeChat, renderWith } from '../testing/fakeChatApi';
import type { CallsApi } from './callsApi';
import { elapsedText } from './callStatus';

function fakeCalls() {
  const store = createSnapshotStore<CallsSnapshot>({ call: null, callError: null, remoteVersion: 0 });
  const storage = new Map<string, string>();
  const keyValues = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v), removeItem: (k: string) => void storage.delete(k) };
  const media = new FakeMedia();
  const api: CallsApi = {
    store,
    startCall: vi.fn(),
    answerCall: vi.fn(),
    declineCall: vi.fn(),
    endCall: vi.fn(),
    toggleMute: vi.fn(),
    toggleVideo: vi.fn(),
    toggleScreenShare: vi.fn(),
    loadAudioDevices: () => loadAudioDevices(media),
    chosenDevice: (kind) => chosenDevice(keyValues, kind),
    chooseDevice: (kind, id) => chooseDevice(keyValues, kind, id),
  };
  const setCall = (fields: Partial<ActiveCall> | null) =>
    act(() =>
      store.update((s) => ({
        ...s,
        call: fields === null ? null : { ...newCall({ peerId: BOB, state: 'active', mediaType: 'video', direction: 'outgoing' }), ...fields },
      })),
    );
  return { api, store, storage, media, setCall };
}

function renderConversation(linked = true) {
  const chat = fakeChat(linked ? { connectedPeerIds: new Set([BOB]) } : {});
  const calls = fakeCalls();
  chat.api.calls = calls.api;
  renderWith(chat, <DirectConversation peerId={BOB} peerName="bob" sidebarOpen onOpenSidebar={() => {}} onClose={() => {}} />);
  return { chat, calls };
}

const buttonNames = () => within(screen.getByTestId('call-panel')).getAllByRole('button').map((b) => b.textContent);

describe('the call places in a conversation', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] }));
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('offers "Audio call" and "Video call" only while the peer is linked and no call exists', () => {
    const { calls } = renderConversation();
    fireEvent.click(screen.getByRole('button', { name: 'Video call' }));
    expect(calls.api.startCall).toHaveBeenCalledWith(BOB, 'video');
    fireEvent.click(screen.getByRole('button', { name: 'Audio call' }));
    expect(calls.api.startCall).toHaveBeenCalledWith(BOB, 'audio');
    calls.setCall({ peerId: CAROL, state: 'ringing', direction: 'incoming' });
    expect(screen.queryByRole('button', { name: 'Audio call' })).toBeNull();
    expect(screen.queryByTestId('call-banner')).toBeNull();
    cleanup();
    renderConversation(false);
    expect(screen.queryByRole('button', { name: 'Audio call' })).toBeNull();
  });

  it('an incoming call shows the caller and "Accept" and "Decline"', () => {
    const { calls } = renderConversation();
    calls.setCall({ state: 'ringing', direction: 'incoming', mediaType: 'video' });
    const banner = screen.getByTestId('call-banner');
    expect(banner.textContent).toContain('bob is calling (video)...');
    fireEvent.click(within(banner).getByRole('button', { name: 'Accept' }));
    fireEvent.click(within(banner).getByRole('button', { name: 'Decline' }));
    expect(calls.api.answerCall).toHaveBeenCalledTimes(1);
    expect(calls.api.declineCall).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('call-panel')).toBeNull();
  });

  it('a ringing outgoing call reads "Ringing..." and cannot share the screen yet', () => {
    const { calls } = renderConversation();
    calls.setCall({ state: 'ringing', direction: 'outgoing', mediaType: 'audio' });
    expect(screen.getByTestId('call-status').textContent).toBe('Ringing...');
    expect(buttonNames()).toEqual(['Mute', 'End call']);
  });

  it('an active call counts minutes and seconds and names each button by its state', () => {
    const { calls } = renderConversation();
    calls.setCall({ startedAt: Date.now() - 65_000 });
    expect(screen.getByTestId('call-status').textContent).toBe('1:05');
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByTestId('call-status').textContent).toBe('1:06');
    expect(buttonNames()).toEqual(['Mute', 'Turn off camera', 'Share screen', 'End call']);
    calls.setCall({ startedAt: Date.now(), isMuted: true, isVideoOff: true, isScreenSharing: true });
    expect(buttonNames()).toEqual(['Unmute', 'Turn on camera', 'Stop screen sharing', 'End call']);
    for (const [name, op] of [
      ['Unmute', calls.api.toggleMute],
      ['Turn on camera', calls.api.toggleVideo],
      ['Stop screen sharing', calls.api.toggleScreenShare],
      ['End call', calls.api.endCall],
    ] as const) {
      fireEvent.click(screen.getByRole('button', { name }));
      expect(op).toHaveBeenCalledTimes(1);
    }
  });

  it('shows the peer\'s video, or its shared screen labelled so, and otherwise its avatar and name', () => {
    const { calls } = renderConversation();
    const remote = new FakeMediaStream([new FakeMediaTrack('audio', 'remote'), new FakeMediaTrack('video', 'remote')]);
    const local = new FakeMediaStream([new FakeMediaTrack('audio'), new FakeMediaTrack('video')]);
    calls.setCall({ startedAt: Date.now(), remoteStream: remote, localStream: local });
    expect(screen.getByTestId('call-remote-video')).toBeTruthy();
    expect(screen.getByTestId('call-local-video')).toBeTruthy();
    expect(screen.queryByText('Screen shared')).toBeNull();
    calls.setCall({ startedAt: Date.now(), remoteStream: remote, localStream: local, remoteIsScreenSharing: true });
    expect(screen.getByText('Screen shared')).toBeTruthy();
    calls.setCall({ startedAt: Date.now(), remoteStream: remote, localStream: local, isVideoOff: true });
    expect(screen.queryByTestId('call-remote-video')).toBeNull();
    expect(screen.queryByTestId('call-local-video')).toBeNull();
    expect(within(screen.getByTestId('call-panel')).getByLabelText('Avatar for b22222')).toBeTruthy();
  });

  it('plays the remote audio on the stored speaker, and shows the call error', () => {
    const sinks: string[] = [];
    const proto = HTMLMediaElement.prototype as unknown as { setSinkId?: (id: string) => Promise<void> };
    proto.setSinkId = function (id: string) {
      sinks.push(id);
      return Promise.resolve();
    };
    try {
      const { calls } = renderConversation();
      calls.storage.set('quorvane:audioOutputDeviceId', 'speaker-2');
      calls.setCall({ startedAt: Date.now(), mediaType: 'audio', remoteStream: new FakeMediaStream([new FakeMediaTrack('audio', 'remote')]) });
      expect(screen.getByTestId('call-audio')).toBeTruthy();
      expect(sinks).toEqual(['speaker-2']);
      calls.setCall(null);
      act(() => calls.store.update((s) => ({ ...s, callError: 'Microphone/camera permission denied' })));
      expect(screen.getByRole('alert').textContent).toBe('Microphone/camera permission denied');
    } finally {
      delete proto.setSinkId;
    }
  });

  it.each([
    [0, '0:00'],
    [9_999, '0:09'],
    [60_000, '1:00'],
    [3_599_000, '59:59'],
    [3_600_000, '60:00'],
    [-5_000, '0:00'],
  ])('%i ms reads %s', (ms, text) => {
    expect(elapsedText(ms)).toBe(text);
  });
});

describe('the settings\' "Audio Devices"', () => {
  afterEach(cleanup);

  async function loaded() {
    const chat = fakeChat();
    const calls = fakeCalls();
    chat.api.calls = calls.api;
    calls.media.devices = [
      { deviceId: 'mic-1', kind: 'audioinput', label: 'Desk microphone' },
      { deviceId: 'abcdef0123456789', kind: 'audioinput', label: '' },
      { deviceId: 'spk-1', kind: 'audiooutput', label: 'Headphones' },
      { deviceId: '99887766554433', kind: 'audiooutput', label: '' },
      { deviceId: 'cam-1', kind: 'videoinput', label: 'Camera' },
    ];
    renderWith(chat, <AudioDevicesSection />);
    expect(screen.queryByLabelText('Microphone')).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Load audio devices' })));
    return calls;
  }
  const optionsOf = (label: string) => [...(screen.getByLabelText(label) as HTMLSelectElement).options].map((o) => o.textContent);

  it('asks once for the microphone, lets it go, and lists the devices after "System default"', async () => {
    const calls = await loaded();
    expect(calls.media.requests).toEqual([{ source: 'user', constraints: { audio: true } }]);
    expect(calls.media.live()).toEqual([]);
    expect(optionsOf('Microphone')).toEqual(['System default', 'Desk microphone', 'Microphone (abcdef01)']);
    expect(optionsOf('Speaker')).toEqual(['System default', 'Headphones', 'Speaker (99887766)']);
  });

  it('stores a choice at once; "System default" removes it', async () => {
    const calls = await loaded();
    fireEvent.change(screen.getByLabelText('Microphone'), { target: { value: 'mic-1' } });
    fireEvent.change(screen.getByLabelText('Speaker'), { target: { value: 'spk-1' } });
    expect(calls.storage.get('quorvane:audioInputDeviceId')).toBe('mic-1');
    expect(calls.storage.get('quorvane:audioOutputDeviceId')).toBe('spk-1');
    fireEvent.change(screen.getByLabelText('Microphone'), { target: { value: '' } });
    expect(calls.storage.has('quorvane:audioInputDeviceId')).toBe(false);
  });

  it('a listing that fails leaves both lists empty', async () => {
    const chat = fakeChat();
    const calls = fakeCalls();
    chat.api.calls = calls.api;
    calls.media.refuseNext = Object.assign(new Error('denied'), { name: 'NotAllowedError' });
    renderWith(chat, <AudioDevicesSection />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Load audio devices' })));
    expect(optionsOf('Microphone')).toEqual(['System default']);
    expect(optionsOf('Speaker')).toEqual(['System default']);
  });
});
