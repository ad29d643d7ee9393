// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Envelope } from '../messaging/envelope';
import { FakeTrack, type FakePeerConnection, type FakeRtcNetwork } from '../testing/fakeRtc';
import { MAX_VOICE_SDP_BYTES } from './callMessages';
import { DEFAULT_BOT_STUN_SERVER } from './mediaRequests';
import { callPair, LOW, settle, THIRD, type CallEnd } from './testing/callPair';

/**
 * The callee is a scripted bot: it accepts every call, answers the voice
 * offer from a connection of its own with a voice track, and sends its
 * candidates without a media id. `forge` runs when the voice offer reaches
 * it, before it answers.
 */
async function botCall(forge?: (offer: string, network: FakeRtcNetwork, caller: CallEnd) => Promise<void>, stunServer?: string) {
  let network!: FakeRtcNetwork;
  let botPc: FakePeerConnection | null = null;
  let callerEnd!: CallEnd;
  const toCaller = (bot: CallEnd, envelope: Record<string, unknown>) => bot.link.send(JSON.stringify({ ...envelope, v: 1 }));
  const pair = await callPair({
    onEnvelope: (bot, envelope: Envelope) => {
      if (bot.id !== LOW) return false;
      if (envelope.type === 'call-offer') toCaller(bot, { type: 'call-answer', accepted: true });
      if (envelope.type === 'voice-sdp' && envelope.sdpType === 'offer') {
        void (async () => {
          await forge?.(String(envelope.sdp), network, callerEnd);
          const pc = network.createPeerConnection({ iceServers: [] }) as FakePeerConnection;
          botPc = pc;
          pc.onicecandidate = ({ candidate }) => {
            if (candidate) toCaller(bot, { type: 'voice-ice', candidate: candidate.candidate, mid: null });
          };
          pc.addTrack(new FakeTrack('audio'));
          await pc.setRemoteDescription({ type: 'offer', sdp: String(envelope.sdp) });
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          toCaller(bot, { type: 'voice-sdp', sdpType: 'answer', sdp: answer.sdp });
          // A bot that answers twice: only the first one counts.
          toCaller(bot, { type: 'voice-sdp', sdpType: 'answer', sdp: answer.sdp });
        })();
      }
      if (envelope.type === 'voice-ice') {
        void botPc?.addIceCandidate({ candidate: String(envelope.candidate), sdpMid: envelope.mid as string | null });
      }
      return true;
    },
  });
  network = pair.network;
  callerEnd = pair.caller;
  const { caller, callee } = pair;
  caller.peerIsBot = true;
  if (stunServer) caller.storage.set('quorvane:bot-stun-server', stunServer);
  const linkOffers = () => [caller, callee].map((e) => e.pc().createdDescriptions.length);
  const before = linkOffers();
  await caller.controller.startCall(LOW, 'audio');
  for (let i = 0; i < 6; i += 1) await settle();
  const voicePc = network.connections.find((pc) => pc !== botPc && !pc.hasApplicationSection() && pc.config.iceServers?.length === 1)!;
  return { ...pair, botPc: () => botPc!, voicePc, linkDescriptions: { before, after: linkOffers() } };
}

describe('a call with a bot', () => {
  it('runs its voice on a connection of its own, never renegotiating the link', async () => {
    const { caller, voicePc, botPc, linkDescriptions } = await botCall();
    expect(caller.controller.activeCall?.state).toBe('active');
    expect(linkDescriptions.after).toEqual(linkDescriptions.before);
    expect(caller.link.pc.getTransceivers()).toEqual([]);
    expect(voicePc.config.iceServers).toEqual([{ urls: DEFAULT_BOT_STUN_SERVER }]);
    expect(voicePc.iceConnectionState).toBe('connected');
    expect(voicePc.remotePcId()).toBe(botPc().id);
    expect(caller.controller.activeCall?.remoteStream?.getAudioTracks()).toHaveLength(1);
    expect(caller.log.matching('bot voice PC created for aaaaaaaa...')).toHaveLength(1);
    expect(caller.log.matching('bot voice answer from aaaaaaaa... ignored')).toHaveLength(1);
    expect(caller.log.lines.filter((l) => l.level === 'error')).toEqual([]);
  });

  it('candidates without a media id are added on m-line 0', async () => {
    const { voicePc } = await botCall();
    expect(voicePc.addedCandidates.length).toBeGreaterThan(0);
    for (const candidate of voicePc.addedCandidates) {
      expect(candidate).not.toHaveProperty('sdpMid');
      expect(candidate.sdpMLineIndex).toBe(0);
    }
  });

  it('the fallback STUN server is a setting', async () => {
    const { voicePc } = await botCall(undefined, 'stun:127.0.0.1:3478');
    expect(voicePc.config.iceServers).toEqual([{ urls: 'stun:127.0.0.1:3478' }]);
    expect(voicePc.iceConnectionState).toBe('connected');
  });

  it('another linked peer answering the voice offer is ignored: the voice stays with the bot', async () => {
    let thirdPc: FakePeerConnection | null = null;
    const { caller, voicePc, botPc } = await botCall(async (offer, network, callerEnd) => {
      const pc = network.createPeerConnection({ iceServers: [] }) as FakePeerConnection;
      thirdPc = pc;
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      await callerEnd.controller.handleCallSignal(THIRD, { type: 'voice-sdp', sdpType: 'answer', sdp: answer.sdp });
      await callerEnd.controller.handleCallSignal(THIRD, { type: 'voice-ice', candidate: 'candidate:1 1 udp 1 127.0.0.1 1 typ host ufrag x', mid: '0' });
    });
    expect(thirdPc).not.toBeNull();
    expect(voicePc.remotePcId()).toBe(botPc().id);
    expect(voicePc.iceConnectionState).toBe('connected');
    expect(caller.log.matching('voice-sdp from cccccccc... ignored')).toHaveLength(1);
    expect(voicePc.addedCandidates.some((c) => c.candidate?.includes('ufrag x'))).toBe(false);
  });

  it.each([
    ['an sdpType of another name', { sdpType: 'pranswer', sdp: 'v=0' }],
    ['an sdp over 64 KiB', { sdpType: 'answer', sdp: 'a'.repeat(MAX_VOICE_SDP_BYTES + 1) }],
    ['an sdp that is no string', { sdpType: 'answer', sdp: 42 }],
  ])('a voice-sdp with %s is dropped', async (_case, fields) => {
    const { caller, voicePc } = await botCall(async (_offer, _network, callerEnd) => {
      await callerEnd.controller.handleCallSignal(LOW, { type: 'voice-sdp', ...fields });
    });
    expect(caller.log.matching('voice-sdp from aaaaaaaa... dropped — malformed')).toHaveLength(1);
    // The bot's own answer, which came after, was still taken.
    expect(voicePc.iceConnectionState).toBe('connected');
  });

  it('ending the call closes the voice connection', async () => {
    const { caller, voicePc } = await botCall();
    await caller.controller.handleCallSignal(LOW, { type: 'call-end' });
    expect(voicePc.closed).toBe(true);
    expect(caller.media.live()).toEqual([]);
  });
});
