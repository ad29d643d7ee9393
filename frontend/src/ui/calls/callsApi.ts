import type { AudioDeviceKind, AudioDeviceLists, CallController, CallsSnapshot, MediaType } from '../../calls';
import type { ReadableStore } from '../../services/eventStore';

/** What the call screens and the "Audio Devices" settings use. */
export interface CallsApi {
  store: ReadableStore<CallsSnapshot>;
  startCall(peerId: string, mediaType: MediaType): void;
  answerCall(): void;
  declineCall(): void;
  endCall(): void;
  toggleMute(): void;
  toggleVideo(): void;
  toggleScreenShare(): void;
  /** Asks for the microphone once, releases it, and lists the audio devices (empty lists on failure). */
  loadAudioDevices(): Promise<AudioDeviceLists>;
  /** The stored device of a kind; null is the system default. */
  chosenDevice(kind: AudioDeviceKind): string | null;
  chooseDevice(kind: AudioDeviceKind, deviceId: string | null): void;
}

export function callsApiOf(
  controller: CallController,
  devices: Pick<CallsApi, 'loadAudioDevices' | 'chosenDevice' | 'chooseDevice'>,
): CallsApi {
  return {
    store: controller.store,
    startCall: (peerId, mediaType) => void controller.startCall(peerId, mediaType),
    answerCall: () => void controller.answerCall(),
    declineCall: () => controller.declineCall(),
    endCall: () => controller.endCall(),
    toggleMute: () => controller.toggleMute(),
    toggleVideo: () => void controller.toggleVideo(),
    toggleScreenShare: () => void controller.toggleScreenShare(),
    ...devices,
  };
}
