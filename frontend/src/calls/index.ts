/**
 * Voice and video calls and screen sharing over peer links, and the bot
 * voice connection. `createCalls` builds the controller and the module the
 * session collects: the six call envelope handlers, the link-close step and
 * the track handler.
 */
import type { SessionModule } from '../messaging/sessionModule';
import type { HandlerTable } from '../messaging/dispatcher';
import { CallController, type CallsDeps } from './callController';

export { CallController, CALL_ERROR_MS, RING_TIMEOUT_MS, type CallsDeps } from './callController';
export type { ActiveCall, CallsSnapshot, CallStream, CallTrack, MediaDevice, MediaLink, MediaPlatform, MediaType } from './callTypes';
export { browserMediaPlatform, newCall } from './callTypes';
export {
  chooseDevice,
  chosenDevice,
  DEFAULT_BOT_STUN_SERVER,
  loadAudioDevices,
  MEDIA_UNAVAILABLE,
  PERMISSION_DENIED,
  type AudioDeviceChoice,
  type AudioDeviceKind,
  type AudioDeviceLists,
} from './mediaRequests';

export interface Calls {
  controller: CallController;
  sessionModule: SessionModule;
}

export function createCalls(deps: CallsDeps): Calls {
  const controller = new CallController(deps);
  const signal = (_ctx: unknown, peerId: string, envelope: Parameters<CallController['handleCallSignal']>[1]) =>
    controller.handleCallSignal(peerId, envelope);
  const handlers: HandlerTable = {
    'call-offer': signal,
    'call-answer': signal,
    'call-end': signal,
    'screen-share': signal,
    'voice-sdp': signal,
    'voice-ice': signal,
  };
  return {
    controller,
    sessionModule: {
      handlers,
      linkClose: (peerId) => controller.cleanupForPeer(peerId),
      onTrack: (peerId, event) => controller.handleTrack(peerId, event),
      end: () => controller.cleanupForPeer(controller.activeCall?.peerId ?? ''),
    },
  };
}
