// A raw peer for the browser tests: a blank Chromium page that registers with
// the discovery server under its own Ed25519 key (signed here in Node), links
// to clients with a plain RTCPeerConnection the way a client does (the higher
// peer id offers, one ordered "data" channel) and sends whatever text the test
// hands it. Like a client, it closes its link to a peer the server says has
// left, so the offer it makes when that peer joins again starts afresh. With
// `isBot` it announces itself as a bot on every link it opens; with
// `maxMessageSize` it tells its peers (in the descriptions it sends) that it
// takes messages of at most that many bytes, as another implementation may.
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';

export function ed25519Identity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const peerId = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  return { peerId, privateKey };
}

/** Runs inside the page. */
function rawPeerScript({ serverUrl, peerId, deviceId, displayName, isBot, offers, maxMessageSize }) {
  const links = new Map();
  const received = [];
  const events = [];
  /** When the server announced each peer's arrival (this machine's clock, ms), by peer id. */
  const joins = new Map();
  const socket = new WebSocket(serverUrl);
  const sendServer = (message) => socket.send(JSON.stringify(message));
  const sendSignal = (targetPeerId, payload) => sendServer({ type: 'signal', targetPeerId, payload });
  /** The description as the peer reads it: with our own largest message when one is set. */
  const advertised = (sdp) => {
    if (!maxMessageSize) return sdp;
    const line = `a=max-message-size:${maxMessageSize}`;
    return /^a=max-message-size:\d+/m.test(sdp)
      ? sdp.replace(/^a=max-message-size:\d+/m, line)
      : sdp.replace(/^(a=sctp-port:\d+)\r?$/m, `$1\r\n${line}`);
  };

  function attachChannel(remote, link, channel) {
    link.channel = channel;
    channel.onopen = () => {
      events.push(`open ${remote}`);
      if (isBot) channel.send(JSON.stringify({ type: 'presence', v: 1, status: 'online', isBot: true }));
    };
    channel.onclose = () => events.push(`close ${remote}`);
    channel.onmessage = ({ data }) => {
      received.push({ from: remote, data: typeof data === 'string' ? data : '<binary>' });
      // A script the test installs in the page (a bot's side of a call) may answer at once.
      if (typeof data === 'string') window.__rawPeer.onText?.(remote, data);
    };
  }

  function linkTo(remote) {
    const existing = links.get(remote);
    if (existing && existing.pc.connectionState !== 'closed' && existing.pc.connectionState !== 'failed') return existing;
    const pc = new RTCPeerConnection({ iceServers: [] });
    const link = { pc, channel: null };
    links.set(remote, link);
    pc.onicecandidate = ({ candidate }) => {
      if (candidate) {
        sendSignal(remote, {
          type: 'ice-candidate',
          candidate: candidate.candidate,
          sdpMid: candidate.sdpMid,
          sdpMLineIndex: candidate.sdpMLineIndex,
        });
      }
    };
    pc.ondatachannel = ({ channel }) => attachChannel(remote, link, channel);
    return link;
  }

  async function offerTo(remote) {
    const link = linkTo(remote);
    attachChannel(remote, link, link.pc.createDataChannel('data', { ordered: true }));
    await link.pc.setLocalDescription(await link.pc.createOffer());
    sendSignal(remote, { type: 'offer', sdp: advertised(link.pc.localDescription.sdp) });
  }

  const shouldOffer = (remote) => offers === 'always' || (offers === 'auto' && peerId > remote);

  async function onSignal(from, payload) {
    if (payload.type === 'offer') {
      const link = linkTo(from);
      await link.pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
      await link.pc.setLocalDescription(await link.pc.createAnswer());
      sendSignal(from, { type: 'answer', sdp: advertised(link.pc.localDescription.sdp) });
    } else if (payload.type === 'answer') {
      await links.get(from)?.pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
    } else if (payload.type === 'ice-candidate') {
      await links.get(from)?.pc.addIceCandidate({
        candidate: payload.candidate,
        sdpMid: payload.sdpMid,
        sdpMLineIndex: payload.sdpMLineIndex,
      });
    }
  }

  socket.onopen = () => sendServer({ type: 'register', peerId, displayName, deviceId });
  socket.onmessage = async ({ data }) => {
    const message = JSON.parse(data);
    try {
      switch (message.type) {
        case 'challenge':
          return sendServer({ type: 'challenge-response', signature: await window.__rawPeerSign(message.nonce) });
        case 'ping':
          return sendServer({ type: 'pong' });
        case 'peer-list':
          for (const peer of message.peers) if (shouldOffer(peer.peerId)) await offerTo(peer.peerId);
          return;
        case 'peer-joined':
          joins.set(message.peer.peerId, [...(joins.get(message.peer.peerId) ?? []), Date.now()]);
          if (shouldOffer(message.peer.peerId)) await offerTo(message.peer.peerId);
          return;
        case 'peer-left':
          // A connection kept past this would take the offer made at the peer's return
          // as a renegotiation toward its old page, which never opens.
          links.get(message.peerId)?.pc.close();
          links.delete(message.peerId);
          return;
        case 'signal':
          return await onSignal(message.fromPeerId, message.payload);
      }
    } catch (error) {
      events.push(`error ${String(error)}`);
    }
  };

  window.__rawPeer = {
    received,
    events,
    isOpen: (remote) => links.get(remote)?.channel?.readyState === 'open',
    joinedSince: (remote, since) => (joins.get(remote) ?? []).some((at) => at >= since),
    send(remote, text) {
      links.get(remote).channel.send(text);
    },
    sendBinary(remote, bytes) {
      links.get(remote).channel.send(new Uint8Array(bytes));
    },
    closeLink(remote) {
      links.get(remote)?.pc.close();
    },
    offer: (remote) => offerTo(remote),
    /** The text of a fresh offer from a connection that is dropped at once. */
    async offerSdp() {
      const pc = new RTCPeerConnection({ iceServers: [] });
      pc.createDataChannel('data', { ordered: true });
      const { sdp } = await pc.createOffer();
      pc.close();
      return sdp;
    },
    disconnect: () => socket.close(),
  };
}

/**
 * Opens a raw peer in its own browser context. `offers`: "auto" (the higher
 * id offers, as clients do), "never" (it only answers) or "always".
 */
export async function startRawPeer(
  browser,
  { serverUrl, displayName = 'raw-peer', isBot = false, offers = 'auto', identity = ed25519Identity(), maxMessageSize = null },
) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.exposeFunction('__rawPeerSign', (nonceHex) => sign(null, Buffer.from(nonceHex, 'hex'), identity.privateKey).toString('hex'));
  await page.goto('about:blank');
  // about:blank is no secure context (no crypto.randomUUID): the device id comes from here.
  await page.evaluate(rawPeerScript, { serverUrl, peerId: identity.peerId, deviceId: randomUUID(), displayName, isBot, offers, maxMessageSize });
  return {
    peerId: identity.peerId,
    page,
    isOpen: (remote) => page.evaluate((r) => window.__rawPeer.isOpen(r), remote),
    /** The server announced the remote peer's arrival at or after `since` (ms since the epoch). */
    joinedSince: (remote, since) => page.evaluate(([r, t]) => window.__rawPeer.joinedSince(r, t), [remote, since]),
    send: (remote, text) => page.evaluate(([r, t]) => window.__rawPeer.send(r, t), [remote, text]),
    sendBinary: (remote, bytes) => page.evaluate(([r, b]) => window.__rawPeer.sendBinary(r, b), [remote, bytes]),
    received: () => page.evaluate(() => window.__rawPeer.received.slice()),
    events: () => page.evaluate(() => window.__rawPeer.events.slice()),
    closeLink: (remote) => page.evaluate((r) => window.__rawPeer.closeLink(r), remote),
    /** Offers a new link to the remote peer (after `closeLink`, say). */
    offer: (remote) => page.evaluate((r) => window.__rawPeer.offer(r), remote),
    offerSdp: () => page.evaluate(() => window.__rawPeer.offerSdp()),
    close: () => context.close(),
  };
}
