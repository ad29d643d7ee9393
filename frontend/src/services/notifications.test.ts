import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { resetLogThreshold } from './logger';
import {
  notifyContactAccepted,
  notifyContactRequest,
  notifyIncomingMessage,
  type IncomingMessageNotice,
} from './notifications';
import { playNotificationSound, preloadNotificationSound, resetSoundForTests } from './sounds';
import type { DecryptRequest } from './nativeCommands';
import { fakeCommands, type RecordedCall } from './testing/fakeCommands';

const PEER = 'ab12cd34'.repeat(8);
const PEER_X25519 = 'ee'.repeat(32);

class FakeNotification {
  static permission: NotificationPermission = 'granted';
  static answer: NotificationPermission = 'granted';
  static requestPermission = vi.fn(async () => FakeNotification.answer);
  static shown: Array<{ title: string; body?: string }> = [];
  constructor(title: string, options?: NotificationOptions) {
    FakeNotification.shown.push({ title, body: options?.body });
  }
}

class FakeAudio extends EventTarget {
  static last: FakeAudio | null = null;
  volume = 1;
  preload = '';
  src = '';
  currentTime = 7;
  play = vi.fn(async () => {});
  constructor() {
    super();
    FakeAudio.last = this;
  }
}

let focused = false;
let calls: RecordedCall[];
let open: Mock<(request: DecryptRequest) => Promise<string>>;
let shellNotify: Mock<(title: string, body: string) => Promise<void>>;

function setup({ permission = 'granted' as NotificationPermission, shell = true } = {}) {
  FakeNotification.permission = permission;
  FakeNotification.answer = permission === 'default' ? 'granted' : permission;
  FakeNotification.requestPermission.mockClear();
  FakeNotification.shown = [];
  vi.stubGlobal('Notification', FakeNotification);
  vi.stubGlobal('Audio', FakeAudio);
  shellNotify = vi.fn(async (_title: string, _body: string) => {});
  window.__quorvaneShell = shell ? { notify: shellNotify } : {};
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
}

function loadSound() {
  preloadNotificationSound();
  FakeAudio.last!.dispatchEvent(new Event('canplaythrough'));
}

const message = (overrides: Partial<IncomingMessageNotice> = {}): IncomingMessageNotice => ({
  title: 'alice',
  content: 'hello there',
  encrypted: false,
  senderPeerId: PEER,
  isGroup: false,
  ...overrides,
});

describe('notifications', () => {
  beforeEach(() => {
    localStorage.clear();
    resetLogThreshold();
    resetSoundForTests();
    focused = false;
    calls = fakeCommands({});
    open = vi.fn(async (request: DecryptRequest) =>
      'keyHex' in request ? `group:${request.ciphertextHex}` : `opened:${request.ciphertextHex}`,
    );
    setup();
  });
  afterEach(() => {
    delete window.__quorvaneShell;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('in the background shows the message through the shell and plays the sound from the start', async () => {
    loadSound();
    await notifyIncomingMessage(message());
    expect(shellNotify).toHaveBeenCalledWith('alice', 'hello there');
    expect(FakeAudio.last!.currentTime).toBe(0);
    expect(FakeAudio.last!.play).toHaveBeenCalledTimes(1);
    expect(FakeAudio.last!.volume).toBe(0.5);
    expect(FakeAudio.last!.src).toBe('/sounds/notification.mp3');
  });

  it('with the window focused shows no message notification and plays no sound, but still shows contact requests', async () => {
    focused = true;
    loadSound();
    await notifyIncomingMessage(message());
    expect(shellNotify).not.toHaveBeenCalled();
    expect(FakeAudio.last!.play).not.toHaveBeenCalled();

    await notifyContactRequest('bob', PEER);
    await notifyContactAccepted(null, PEER);
    expect(shellNotify.mock.calls).toEqual([
      ['Contact Request', 'bob wants to add you as a contact'],
      // Without a name, the peer's short id (its last 6 characters).
      ['Contact Request Accepted', '12cd34 accepted your contact request'],
    ]);
  });

  it('shows nothing at all when notifications are switched off', async () => {
    localStorage.setItem('quorvane:notifications', 'false');
    await notifyIncomingMessage(message());
    await notifyContactRequest('bob', PEER);
    expect(shellNotify).not.toHaveBeenCalled();
    expect(FakeNotification.shown).toEqual([]);
  });

  it.each([
    ['direct with the sender key', { encrypted: true, content: 'c1', senderX25519Hex: PEER_X25519 }, 'opened:c1'],
    ['direct without a key', { encrypted: true, content: 'c1', senderX25519Hex: null }, 'New encrypted message'],
    ['group with its key', { encrypted: true, isGroup: true, content: 'c2', groupKeyHex: 'aa'.repeat(32) }, 'group:c2'],
    ['group without a key', { encrypted: true, isGroup: true, content: 'c2', groupKeyHex: null }, 'New encrypted message'],
  ])('encrypted body, %s', async (_label, overrides, body) => {
    await notifyIncomingMessage(message(overrides), open);
    expect(shellNotify).toHaveBeenCalledWith('alice', body);
  });

  it.each([
    ['a plain message', message()],
    ['a sealed direct message', message({ encrypted: true, content: 'c1', senderX25519Hex: PEER_X25519 })],
    ['a sealed group message', message({ encrypted: true, isGroup: true, content: 'c2', groupKeyHex: 'aa'.repeat(32) })],
  ])('set to name only, %s shows the sender and not the text, and is not opened', async (_label, notice) => {
    localStorage.setItem('quorvane:notification-name-only', 'true');
    loadSound();
    await notifyIncomingMessage(notice, open);
    expect(shellNotify.mock.calls).toEqual([['alice', 'New message']]);
    expect(open).not.toHaveBeenCalled();
    expect(calls).toEqual([]);
    expect(FakeAudio.last!.play).toHaveBeenCalledTimes(1);
  });

  it('name only leaves contact notifications as they are', async () => {
    localStorage.setItem('quorvane:notification-name-only', 'true');
    await notifyContactRequest('bob', PEER);
    expect(shellNotify).toHaveBeenCalledWith('Contact Request', 'bob wants to add you as a contact');
  });

  it('opens a direct message with the sender key and peer id, a group message with its key, through the opener only', async () => {
    await notifyIncomingMessage(message({ encrypted: true, content: 'c1', senderX25519Hex: PEER_X25519 }), open);
    await notifyIncomingMessage(message({ encrypted: true, isGroup: true, content: 'c2', groupKeyHex: 'aa'.repeat(32) }), open);
    expect(open.mock.calls.map(([request]) => request)).toEqual([
      { remoteX25519PublicHex: PEER_X25519, remotePeerId: PEER, ciphertextHex: 'c1' },
      { keyHex: 'aa'.repeat(32), ciphertextHex: 'c2' },
    ]);
    expect(calls).toEqual([]);
  });

  it('without an opener shows the placeholder for a sealed message', async () => {
    await notifyIncomingMessage(message({ encrypted: true, content: 'c1', senderX25519Hex: PEER_X25519 }));
    expect(shellNotify).toHaveBeenCalledWith('alice', 'New encrypted message');
  });

  it('falls back to the placeholder and logs on crypto when opening fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    open.mockRejectedValueOnce('decrypt failed: authentication tag mismatch');
    await notifyIncomingMessage(message({ encrypted: true, senderX25519Hex: PEER_X25519 }), open);
    expect(shellNotify).toHaveBeenCalledWith('alice', 'New encrypted message');
    expect(warn).toHaveBeenCalledWith('[crypto]', 'failed to decrypt for notification', expect.any(String));
  });

  it('asks for permission when undecided and shows once granted', async () => {
    setup({ permission: 'default' });
    await notifyContactRequest('bob', PEER);
    expect(FakeNotification.requestPermission).toHaveBeenCalledTimes(1);
    expect(shellNotify).toHaveBeenCalledTimes(1);
  });

  it('shows nothing when permission is denied', async () => {
    setup({ permission: 'denied' });
    await notifyContactRequest('bob', PEER);
    expect(shellNotify).not.toHaveBeenCalled();
    expect(FakeNotification.shown).toEqual([]);
  });

  it('without a shell uses the web view notification', async () => {
    setup({ shell: false });
    await notifyIncomingMessage(message());
    expect(FakeNotification.shown).toEqual([{ title: 'alice', body: 'hello there' }]);
  });

  it('when the shell fails, logs and shows the notification through the web view, then still plays the sound', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shellNotify.mockRejectedValue(new Error('dbus gone'));
    loadSound();
    await notifyIncomingMessage(message());
    expect(warn).toHaveBeenCalledWith('[app]', 'failed to send notification', 'dbus gone');
    expect(FakeNotification.shown).toEqual([{ title: 'alice', body: 'hello there' }]);
    expect(FakeAudio.last!.play).toHaveBeenCalledTimes(1);
  });
});

describe('notification sound', () => {
  beforeEach(() => {
    localStorage.clear();
    resetLogThreshold();
    resetSoundForTests();
    focused = false;
    setup();
  });
  afterEach(() => {
    delete window.__quorvaneShell;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('plays only once loaded, with sounds on and the window in the background', () => {
    preloadNotificationSound();
    const audio = FakeAudio.last!;
    playNotificationSound();
    expect(audio.play).not.toHaveBeenCalled(); // not loaded yet

    audio.dispatchEvent(new Event('canplaythrough'));
    localStorage.setItem('quorvane:sounds', 'false');
    playNotificationSound();
    expect(audio.play).not.toHaveBeenCalled();

    localStorage.setItem('quorvane:sounds', 'true');
    focused = true;
    playNotificationSound();
    expect(audio.play).not.toHaveBeenCalled();

    focused = false;
    playNotificationSound();
    expect(audio.play).toHaveBeenCalledTimes(1);
  });

  it('logs a missing file on dev and ignores playback errors', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    preloadNotificationSound();
    const audio = FakeAudio.last!;
    audio.dispatchEvent(new Event('error'));
    expect(warn).toHaveBeenCalledWith('[dev]', 'notification sound not available (file missing)');

    audio.dispatchEvent(new Event('canplaythrough'));
    audio.play.mockRejectedValue(new Error('NotAllowedError'));
    expect(() => playNotificationSound()).not.toThrow();
  });

  it('logs when the environment has no audio', () => {
    const info = vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.stubGlobal('Audio', undefined);
    preloadNotificationSound();
    expect(info).toHaveBeenCalledWith('[dev]', 'audio not supported in this environment');
  });
});
