// The bench's baseline, run inside each app page beside the app: a plain
// RTCPeerConnection pair between the two pages, registered on the same
// discovery server under identities of its own (signed in Node), whose
// offers, answers and candidates go through that server's signal relay as
// the app's do. `window.__baseline.call()` on the caller adds the same
// tracks the app's video call adds (microphone and camera, on transceivers
// kept from the previous round) and renegotiates; the callee adds its own
// before answering.
export function baselineScript({ serverUrl, peerId, deviceId, remotePeerId, offers }) {
  const socket = new WebSocket(serverUrl);
  const sendServer = (message) => socket.send(JSON.stringify(message));
  const signal = (payload) => sendServer({ type: 'signal', targetPeerId: remotePeerId, payload });
  const pc = new RTCPeerConnection({ iceServers: [] });
  const state = { open: false, stream: null, registered: false };
  let queue = Promise.resolve();
  const serial = (step) => (queue = queue.then(step, step));
  pc.onicecandidate = ({ candidate }) => {
    if (candidate?.candidate) signal({ type: 'ice-candidate', candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex });
  };
  const channel = offers ? pc.createDataChannel('data', { ordered: true }) : null;
  if (channel) channel.onopen = () => (state.open = true);
  pc.ondatachannel = ({ channel: c }) => (c.onopen = () => (state.open = true));

  /** The same tracks as a video call, on the transceivers of the round before when there are. */
  async function addMedia() {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
    state.stream = stream;
    for (const track of stream.getTracks()) {
      const idle = pc.getTransceivers().find((t) => t.receiver.track.kind === track.kind && t.sender.track === null && t.mid !== null);
      if (idle) {
        idle.direction = 'sendrecv';
        await idle.sender.replaceTrack(track);
      } else pc.addTrack(track, stream);
    }
  }

  async function offer() {
    await pc.setLocalDescription(await pc.createOffer());
    signal({ type: 'offer', sdp: pc.localDescription.sdp });
  }

  async function onSignal(payload) {
    if (payload.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
      if (state.calling) await addMedia();
      await pc.setLocalDescription(await pc.createAnswer());
      signal({ type: 'answer', sdp: pc.localDescription.sdp });
    } else if (payload.type === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
    } else if (payload.type === 'ice-candidate') {
      await pc.addIceCandidate(payload).catch(() => {});
    }
  }

  socket.onopen = () => sendServer({ type: 'register', peerId, displayName: 'baseline', deviceId });
  socket.onmessage = async ({ data }) => {
    const message = JSON.parse(data);
    switch (message.type) {
      case 'challenge':
        return sendServer({ type: 'challenge-response', signature: await window.__baselineSign(message.nonce) });
      case 'ping':
        return sendServer({ type: 'pong' });
      case 'peer-list':
      case 'peer-joined': {
        state.registered = true;
        const listed = message.type === 'peer-list' ? message.peers : [message.peer];
        if (offers && listed.some((p) => p.peerId === remotePeerId)) serial(offer);
        return;
      }
      case 'signal':
        if (message.fromPeerId === remotePeerId) serial(() => onSignal(message.payload));
    }
  };

  window.__baseline = {
    pc,
    isOpen: () => state.open,
    /** The callee adds its media to the next offer it answers. */
    expectCall: () => (state.calling = true),
    /** Caller: the moment the media were obtained, then the renegotiation. */
    async call() {
      await addMedia();
      const at = performance.timeOrigin + performance.now();
      serial(offer);
      return at;
    },
    /** Stops the media and empties the senders (no renegotiation, as the app's end of a call). */
    hangUp() {
      state.calling = false;
      for (const track of state.stream?.getTracks() ?? []) track.stop();
      for (const sender of pc.getSenders()) if (sender.track) sender.replaceTrack(null);
      for (const t of pc.getTransceivers()) if (t.direction === 'sendrecv') t.direction = 'recvonly';
      state.stream = null;
    },
  };
}

/**
 * In every page: the first moment after `since` at which the page's inbound
 * RTP bytes of both kinds rose above what they were at `since`, on the peer
 * connections `which` names ("app": those the app made, "baseline": the
 * baseline's), polled every 10 ms.
 */
export function flowingScript({ which, timeoutMs }) {
  const all = window.__media.peerConnections();
  const baseline = window.__baseline ? window.__baseline.pc : null;
  const pcs = all.filter((pc) => pc.connectionState !== 'closed' && (which === 'baseline') === (pc === baseline));
  const totals = async () => {
    const sum = { audio: 0, video: 0 };
    for (const pc of pcs) {
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && (r.kind === 'audio' || r.kind === 'video')) sum[r.kind] += r.bytesReceived ?? 0;
      });
    }
    return sum;
  };
  return (async () => {
    const first = await totals();
    const deadline = performance.now() + timeoutMs;
    while (performance.now() < deadline) {
      const now = await totals();
      if (now.audio > first.audio && now.video > first.video) return performance.timeOrigin + performance.now();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    throw new Error(`no ${which} media flowing within ${timeoutMs} ms`);
  })();
}
