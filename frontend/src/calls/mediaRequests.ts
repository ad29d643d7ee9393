/** What a call asks of the media platform, the chosen devices, and how a refusal reads. */
import { readStored, removeStored, writeStored, type KeyValueStorage } from '../net/deps';
import { STORAGE_KEYS } from '../services/storageKeys';
import type { CallStream, MediaDevice, MediaPlatform, MediaType } from './callTypes';

export const PERMISSION_DENIED = 'Microphone/camera permission denied';
export const MEDIA_UNAVAILABLE = 'Could not access microphone/camera';

/** The public STUN server of the bot voice connection when the discovery server hands out none. */
export const DEFAULT_BOT_STUN_SERVER = 'stun:stun.l.google.com:19302';

/** Microphone (the chosen one exactly, when one is stored) and, for video, the default camera. */
export function userMediaConstraints(mediaType: MediaType, storage: KeyValueStorage): MediaStreamConstraints {
  const microphone = readStored(storage, STORAGE_KEYS.audioInputDeviceId);
  return { audio: microphone ? { deviceId: { exact: microphone } } : true, video: mediaType === 'video' };
}

/** The text shown for a failed media request. */
export function mediaErrorText(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  return name === 'NotAllowedError' || name === 'PermissionDeniedError' ? PERMISSION_DENIED : MEDIA_UNAVAILABLE;
}

export function stopStream(stream: CallStream | null | undefined): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

export function botStunServer(storage: KeyValueStorage): string {
  return readStored(storage, STORAGE_KEYS.botStunServer) || DEFAULT_BOT_STUN_SERVER;
}

export interface AudioDeviceChoice {
  deviceId: string;
  label: string;
}

export interface AudioDeviceLists {
  microphones: AudioDeviceChoice[];
  speakers: AudioDeviceChoice[];
}

function choiceOf(device: MediaDevice, word: string): AudioDeviceChoice {
  return { deviceId: device.deviceId, label: device.label || `${word} (${device.deviceId.slice(0, 8)})` };
}

/**
 * Asks once for the microphone (labels are hidden before) and lets it go at
 * once, then lists the audio devices. Any failure gives two empty lists.
 */
export async function loadAudioDevices(media: MediaPlatform): Promise<AudioDeviceLists> {
  try {
    stopStream(await media.getUserMedia({ audio: true }));
    const devices = await media.enumerateDevices();
    return {
      microphones: devices.filter((d) => d.kind === 'audioinput').map((d) => choiceOf(d, 'Microphone')),
      speakers: devices.filter((d) => d.kind === 'audiooutput').map((d) => choiceOf(d, 'Speaker')),
    };
  } catch {
    return { microphones: [], speakers: [] };
  }
}

export type AudioDeviceKind = 'microphone' | 'speaker';

const DEVICE_KEYS: Record<AudioDeviceKind, string> = {
  microphone: STORAGE_KEYS.audioInputDeviceId,
  speaker: STORAGE_KEYS.audioOutputDeviceId,
};

/** The stored choice; null means the system default. */
export function chosenDevice(storage: KeyValueStorage, kind: AudioDeviceKind): string | null {
  return readStored(storage, DEVICE_KEYS[kind]) || null;
}

/** Stores a choice at once; null ("System default") removes it. */
export function chooseDevice(storage: KeyValueStorage, kind: AudioDeviceKind, deviceId: string | null): void {
  if (deviceId) writeStored(storage, DEVICE_KEYS[kind], deviceId);
  else removeStored(storage, DEVICE_KEYS[kind]);
}
