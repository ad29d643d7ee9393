import { useEffect, useRef, useState } from 'react';
import type { ActiveCall, CallStream } from '../../calls';
import { useChatApi } from '../chat/chatApi';
import { Avatar } from '../common/Avatar';
import { useStore } from '../hooks/useStore';
import type { CallsApi } from './callsApi';
import { callStatusText, showsLocalPreview, showsRemoteVideo } from './callStatus';
import './calls.css';

/** A video or audio element playing a stream (set as its source object). */
function useStreamSource<E extends HTMLMediaElement>(stream: CallStream | null, version: number) {
  const ref = useRef<E | null>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const source = stream as unknown as MediaStream | null;
    if (element.srcObject !== source) element.srcObject = source;
    if (source) element.play?.()?.catch(() => {});
  }, [stream, version]);
  return ref;
}

/** The remote audio: a hidden element on the stored speaker when the platform lets it choose. */
function RemoteAudio({ stream, version, speaker }: { stream: CallStream | null; version: number; speaker: string | null }) {
  const ref = useStreamSource<HTMLAudioElement>(stream, version);
  useEffect(() => {
    const element = ref.current;
    if (!element || !speaker || typeof element.setSinkId !== 'function') return;
    element.setSinkId(speaker).catch(() => {});
  }, [ref, speaker, stream]);
  return <audio ref={ref} autoPlay hidden data-testid="call-audio" />;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

function IncomingBanner({ call, peerName, calls }: { call: ActiveCall; peerName: string; calls: CallsApi }) {
  return (
    <div className="call-banner" role="alert" data-testid="call-banner">
      <span>{`${peerName} is calling (${call.mediaType})...`}</span>
      <button type="button" className="text-button" onClick={() => calls.answerCall()}>
        Accept
      </button>
      <button type="button" className="text-button danger" onClick={() => calls.declineCall()}>
        Decline
      </button>
    </div>
  );
}

function CallPanel({ call, peerName, calls, version }: { call: ActiveCall; peerName: string; calls: CallsApi; version: number }) {
  const now = useNow(call.state === 'active');
  const remoteVideo = showsRemoteVideo(call);
  const preview = showsLocalPreview(call);
  const remoteRef = useStreamSource<HTMLVideoElement>(remoteVideo ? call.remoteStream : null, version);
  const localRef = useStreamSource<HTMLVideoElement>(preview ? call.localStream : null, 0);
  return (
    <div className="call-panel" data-testid="call-panel" aria-label={`Call with ${peerName}`}>
      <div className="call-status" data-testid="call-status">
        {callStatusText(call, now)}
      </div>
      <div className="call-stage">
        {remoteVideo ? (
          <figure className={call.remoteIsScreenSharing ? 'call-video screen' : 'call-video'}>
            <video ref={remoteRef} autoPlay playsInline muted data-testid="call-remote-video" />
            {call.remoteIsScreenSharing && <figcaption>Screen shared</figcaption>}
          </figure>
        ) : (
          <div className="call-peer">
            <Avatar peerId={call.peerId} size={64} />
            <span>{peerName}</span>
          </div>
        )}
        {preview && <video ref={localRef} className="call-preview" autoPlay playsInline muted data-testid="call-local-video" />}
      </div>
      <div className="call-controls">
        <button type="button" className="text-button" onClick={() => calls.toggleMute()}>
          {call.isMuted ? 'Unmute' : 'Mute'}
        </button>
        {call.mediaType === 'video' && (
          <button type="button" className="text-button" onClick={() => calls.toggleVideo()}>
            {call.isVideoOff ? 'Turn on camera' : 'Turn off camera'}
          </button>
        )}
        {call.state === 'active' && (
          <button type="button" className="text-button" onClick={() => calls.toggleScreenShare()}>
            {call.isScreenSharing ? 'Stop screen sharing' : 'Share screen'}
          </button>
        )}
        <button type="button" className="text-button danger" onClick={() => calls.endCall()}>
          End call
        </button>
      </div>
    </div>
  );
}

/**
 * The call with this conversation's peer (the incoming banner, or the call panel with its
 * remote audio) and the call error line.
 */
export function CallArea({ peerId, peerName }: { peerId: string; peerName: string }) {
  const calls = useChatApi().calls;
  if (!calls) return null;
  return <CallAreaView peerId={peerId} peerName={peerName} calls={calls} />;
}

function CallAreaView({ peerId, peerName, calls }: { peerId: string; peerName: string; calls: CallsApi }) {
  const snapshot = useStore(calls.store, (s) => s);
  const call = snapshot.call?.peerId === peerId ? snapshot.call : null;
  const incoming = call?.state === 'ringing' && call.direction === 'incoming';
  return (
    <>
      {call && incoming && <IncomingBanner call={call} peerName={peerName} calls={calls} />}
      {call && !incoming && <CallPanel call={call} peerName={peerName} calls={calls} version={snapshot.remoteVersion} />}
      {call && call.state === 'active' && (
        <RemoteAudio stream={call.remoteStream} version={snapshot.remoteVersion} speaker={calls.chosenDevice('speaker')} />
      )}
      {snapshot.callError && (
        <p className="call-error" role="alert">
          {snapshot.callError}
        </p>
      )}
    </>
  );
}
