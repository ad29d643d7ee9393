// A scripted bot for the call tests: a raw peer that announces itself as a
// bot, accepts every call, answers the caller's voice offer from an
// RTCPeerConnection of its own that sends a tone, sends its candidates as
// `voice-ice` without a media id, and closes that connection on `call-end`.
import { startRawPeer } from './rawPeer.mjs';

/** Runs inside the raw peer's page. */
function botScript() {
  const bot = { pc: null, offers: 0, answersSent: 0, closed: 0, offer: null, gate: null };
  const send = (to, envelope) => window.__rawPeer.send(to, JSON.stringify({ ...envelope, v: 1 }));
  window.__voiceBot = {
    /** Holds the next answer back until `release()`. */
    hold() {
      bot.gate = {};
      bot.gate.promise = new Promise((resolve) => (bot.gate.release = resolve));
    },
    release: () => bot.gate?.release(),
    lastOffer: () => bot.offer,
    state: () => ({ offers: bot.offers, answersSent: bot.answersSent, closed: bot.closed, ice: bot.pc?.iceConnectionState ?? null }),
    async inboundAudio() {
      if (!bot.pc) return 0;
      let bytes = 0;
      (await bot.pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'audio') bytes += r.bytesReceived ?? 0;
      });
      return bytes;
    },
  };
  window.__rawPeer.onText = async (from, text) => {
    const message = JSON.parse(text);
    if (message.type === 'call-offer') send(from, { type: 'call-answer', accepted: true });
    if (message.type === 'voice-sdp' && message.sdpType === 'offer') {
      bot.offers += 1;
      bot.offer = message.sdp;
      if (bot.gate) await bot.gate.promise;
      bot.gate = null;
      const pc = new RTCPeerConnection({ iceServers: [] });
      bot.pc = pc;
      const audio = new AudioContext();
      const tone = audio.createOscillator();
      const out = audio.createMediaStreamDestination();
      tone.connect(out);
      tone.start();
      for (const track of out.stream.getAudioTracks()) pc.addTrack(track, out.stream);
      pc.onicecandidate = ({ candidate }) => {
        if (candidate?.candidate) send(from, { type: 'voice-ice', candidate: candidate.candidate, mid: null });
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      send(from, { type: 'voice-sdp', sdpType: 'answer', sdp: pc.localDescription.sdp });
      bot.answersSent += 1;
    }
    if (message.type === 'voice-ice' && bot.pc) {
      await bot.pc.addIceCandidate({ candidate: message.candidate, sdpMid: message.mid ?? undefined, sdpMLineIndex: 0 }).catch(() => {});
    }
    if (message.type === 'call-end' && bot.pc) {
      bot.pc.close();
      bot.closed += 1;
    }
  };
}

export async function startVoiceBot(browser, options) {
  const raw = await startRawPeer(browser, { ...options, isBot: true });
  await raw.page.evaluate(botScript);
  return {
    ...raw,
    botState: () => raw.page.evaluate(() => window.__voiceBot.state()),
    holdAnswer: () => raw.page.evaluate(() => window.__voiceBot.hold()),
    releaseAnswer: () => raw.page.evaluate(() => window.__voiceBot.release()),
    lastOffer: () => raw.page.evaluate(() => window.__voiceBot.lastOffer()),
    inboundAudio: () => raw.page.evaluate(() => window.__voiceBot.inboundAudio()),
  };
}
