import type { ActiveCall } from '../../calls';

/** Minutes, a colon and two-digit seconds. */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** The call panel's status line. */
export function callStatusText(call: ActiveCall, now: number): string {
  if (call.state === 'ringing' && call.direction === 'outgoing') return 'Ringing...';
  if (call.state === 'active' && call.startedAt !== null) return elapsedText(now - call.startedAt);
  return 'Connecting...';
}

const liveVideo = (stream: ActiveCall['remoteStream']) => stream?.getVideoTracks().some((t) => t.enabled && t.readyState !== 'ended') ?? false;

/** Whether the panel shows the peer's video (or shared screen) rather than its avatar. */
export function showsRemoteVideo(call: ActiveCall): boolean {
  if (call.remoteIsScreenSharing) return liveVideo(call.remoteStream) || call.remoteStream !== null;
  return call.mediaType === 'video' && !call.isVideoOff && liveVideo(call.remoteStream);
}

/** Whether the small preview of our own camera shows. */
export function showsLocalPreview(call: ActiveCall): boolean {
  return !call.isVideoOff && (call.localStream?.getVideoTracks().some((t) => t.readyState !== 'ended') ?? false);
}
