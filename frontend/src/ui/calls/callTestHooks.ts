import type { CallController } from '../../calls';
import { testHooksEnabled } from '../../messaging/testHooks';

/** The call as the browser tests read it (no streams). */
export interface CallTestState {
  peerId: string;
  state: string;
  mediaType: string;
  direction: string;
  startedAt: number | null;
  isMuted: boolean;
  isVideoOff: boolean;
  isScreenSharing: boolean;
  remoteIsScreenSharing: boolean;
  remoteTracks: string[];
}

export interface CallTestHooks {
  callState(): CallTestState | null;
  /** Shortens (or restores) the time a ringing call waits for an answer. */
  setCallRingTimeout(ms: number): void;
  /** Answers every incoming call at once (the call benchmark's callee). */
  autoAnswerCalls(on: boolean): void;
}

/** Adds the call hooks to the session's test hooks, when the page enabled those. */
export function installCallTestHooks(controller: CallController): void {
  if (!testHooksEnabled() || !window.__quorvaneTest) return;
  let stopAnswering: (() => void) | null = null;
  const hooks: CallTestHooks = {
    callState: () => {
      const call = controller.activeCall;
      if (!call) return null;
      const { localStream: _local, remoteStream, ...rest } = call;
      return { ...rest, remoteTracks: remoteStream?.getTracks().map((t) => t.kind) ?? [] };
    },
    setCallRingTimeout: (ms) => {
      controller.ringTimeoutMs = ms;
    },
    autoAnswerCalls: (on) => {
      stopAnswering?.();
      stopAnswering = null;
      if (!on) return;
      const answer = () => {
        const call = controller.activeCall;
        if (call?.state === 'ringing' && call.direction === 'incoming') void controller.answerCall();
      };
      stopAnswering = controller.store.subscribe(answer);
    },
  };
  Object.assign(window.__quorvaneTest, hooks);
}
