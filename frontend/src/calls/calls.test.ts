// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Envelope } from '../messaging/envelope';
import { CALL_ERROR_MS, RING_TIMEOUT_MS } from './callController';
import { MEDIA_UNAVAILABLE, PERMISSION_DENIED } from './mediaRequests';
import { callPair, HIGH, LOW, mLines, settle, THIRD, typesSent, type CallEnd } from './testing/callPair';
import { domError, FakeMediaTrack } from './testing/fakeMedia';

/** Caller rings, callee answers; both active with each other's media. */
async function activeCall(mediaType: 'audio' | 'video' = 'video') {
  const pair = await callPair();
  await pair.caller.controller.startCall(LOW, mediaType);
  await settle();
  await pair.callee.controller.answerCall();
  await settle();
  return pair;
}

const state = (end: CallEnd) => end.controller.activeCall;

describe('a call between two linked peers', () => {
  it('rings, is answered, and carries each side\'s media to the other on one audio and one video m-line', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    expect(caller.media.requests).toEqual([{ source: 'user', constraints: { audio: true, video: true } }]);
    expect(typesSent(caller)).toEqual(['call-offer']);
    await settle();
    expect(state(callee)).toMatchObject({ peerId: HIGH, state: 'ringing', direction: 'incoming', mediaType: 'video' });
    expect(state(callee)?.localStream).toBeNull();

    await callee.controller.answerCall();
    expect(typesSent(callee)).toEqual(['call-answer']);
    expect(callee.sent[0]).toEqual({ type: 'call-answer', accepted: true, v: 1 });
    await settle();
    for (const end of [caller, callee]) {
      expect(state(end)?.state).toBe('active');
      expect(state(end)?.startedAt).not.toBeNull();
      expect(state(end)?.remoteStream?.getTracks().map((t) => t.kind).sort()).toEqual(['audio', 'video']);
      expect(mLines(end)).toEqual({ application: 1, audio: 1, video: 1 });
    }
    expect(caller.log.matching('started video call with aaaaaaaa...')).toHaveLength(1);
    expect(callee.log.matching('answered video call from bbbbbbbb...')).toHaveLength(1);
  });

  it('a microphone chosen in the settings is asked for exactly', async () => {
    const { caller } = await callPair();
    caller.storage.set('quorvane:audioInputDeviceId', 'mic-2');
    await caller.controller.startCall(LOW, 'audio');
    expect(caller.media.requests[0]?.constraints).toEqual({ audio: { deviceId: { exact: 'mic-2' } }, video: false });
  });

  it('a second offer from another peer during a call is refused and the call goes on', async () => {
    const { caller, callee } = await activeCall();
    await callee.controller.handleCallSignal(THIRD, { type: 'call-offer', mediaType: 'audio' });
    expect(callee.sentToThird).toEqual([{ type: 'call-answer', accepted: false, v: 1 }]);
    expect(callee.sent.at(-1)?.type).toBe('call-answer');
    expect(state(callee)?.state).toBe('active');
    expect(state(caller)?.state).toBe('active');
  });

  it('declining sends exactly one refusal and nothing else, and the caller\'s call ends', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    await settle();
    callee.controller.declineCall();
    callee.controller.declineCall();
    await settle();
    expect(callee.sent).toEqual([{ type: 'call-answer', accepted: false, v: 1 }]);
    expect(callee.media.requests).toEqual([]);
    expect(state(caller)).toBeNull();
    expect(caller.media.live()).toEqual([]);
  });

  it('ending on either side stops every captured track on both and takes the senders off the links', async () => {
    const { caller, callee } = await activeCall();
    callee.controller.endCall();
    await settle();
    expect(state(caller)).toBeNull();
    expect(state(callee)).toBeNull();
    expect(caller.media.live()).toEqual([]);
    expect(callee.media.live()).toEqual([]);
    expect(callee.sent.at(-1)?.type).toBe('call-end');
    for (const end of [caller, callee]) expect(end.link.pc.getTransceivers().every((t) => t.sender.track === null)).toBe(true);
  });
});

describe('media failures', () => {
  it.each([
    ['a refused permission', domError('NotAllowedError'), PERMISSION_DENIED],
    ['a missing device', domError('NotFoundError'), MEDIA_UNAVAILABLE],
  ])('%s when calling shows its text for five seconds and sends nothing', async (_case, error, text) => {
    const { caller } = await callPair();
    caller.media.refuseNext = error;
    await caller.controller.startCall(LOW, 'video');
    expect(caller.controller.callError).toBe(text);
    expect(state(caller)).toBeNull();
    expect(caller.sent).toEqual([]);
    expect(caller.log.matching('failed to start call:')).toHaveLength(1);
    caller.timers.advance(CALL_ERROR_MS - 1);
    expect(caller.controller.callError).toBe(text);
    caller.timers.advance(1);
    expect(caller.controller.callError).toBeNull();
  });

  it('a refused permission when answering sends a refusal and shows the denial', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'audio');
    await settle();
    callee.media.refuseNext = domError('NotAllowedError');
    await callee.controller.answerCall();
    await settle();
    expect(callee.sent).toEqual([{ type: 'call-answer', accepted: false, v: 1 }]);
    expect(callee.controller.callError).toBe(PERMISSION_DENIED);
    expect(state(caller)).toBeNull();
    expect(caller.media.live()).toEqual([]);
  });
});

describe('what a peer sends is checked', () => {
  const bad: Array<[string, Envelope]> = [
    ['a media type of another name', { type: 'call-offer', mediaType: 'screen' }],
    ['no media type', { type: 'call-offer' }],
    ['a media type in capitals', { type: 'call-offer', mediaType: 'VIDEO' }],
  ];
  it.each(bad)('an offer with %s rings nothing', async (_case, envelope) => {
    const { callee } = await callPair();
    await callee.controller.handleCallSignal(HIGH, envelope);
    expect(state(callee)).toBeNull();
    expect(callee.sent).toEqual([]);
  });

  it.each([['the string "true"', 'true'], ['the string "false"', 'false'], ['the number 1', 1], ['null', null]])(
    'a call-answer with %s neither accepts nor refuses',
    async (_case, accepted) => {
      const { caller } = await callPair();
      await caller.controller.startCall(LOW, 'audio');
      await caller.controller.handleCallSignal(LOW, { type: 'call-answer', accepted });
      expect(state(caller)?.state).toBe('ringing');
    },
  );

  it('a screen-share whose flag is no boolean changes nothing', async () => {
    const { callee } = await activeCall();
    await callee.controller.handleCallSignal(HIGH, { type: 'screen-share', sharing: 'true' });
    expect(state(callee)?.remoteIsScreenSharing).toBe(false);
    await callee.controller.handleCallSignal(HIGH, { type: 'screen-share', sharing: true });
    expect(state(callee)?.remoteIsScreenSharing).toBe(true);
  });
});

describe('the callee\'s ringing call starts only by its own "Accept"', () => {
  it('the caller\'s call-answer true leaves it ringing, with no media and nothing played', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    await settle();
    // A caller that says its own call was accepted.
    caller.link.send(JSON.stringify({ type: 'call-answer', accepted: true, v: 1 }));
    await settle();
    await caller.link.renegotiate();
    await settle();
    expect(state(callee)).toMatchObject({ state: 'ringing', direction: 'incoming', remoteStream: null, localStream: null });
    expect(callee.log.matching('call-answer from bbbbbbbb... ignored')).toHaveLength(1);
    expect(callee.log.matching('not played — no active call with the peer').length).toBeGreaterThan(0);
  });

  it('a refusal from the call\'s peer still ends it; one from another peer is ignored', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    await settle();
    await caller.controller.handleCallSignal(THIRD, { type: 'call-answer', accepted: false });
    await caller.controller.handleCallSignal(THIRD, { type: 'call-answer', accepted: true });
    expect(state(caller)?.state).toBe('ringing');
    await caller.controller.handleCallSignal(LOW, { type: 'call-end' });
    expect(state(caller)).toBeNull();
    expect(state(callee)?.state).toBe('ringing');
    await callee.controller.handleCallSignal(HIGH, { type: 'call-answer', accepted: false });
    expect(state(callee)).toBeNull();
  });
});

describe('a ringing call ends by itself', () => {
  it('unanswered for a minute: the caller hangs up and the callee declines, each once', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    await settle();
    callee.timers.advance(RING_TIMEOUT_MS - 1);
    caller.timers.advance(RING_TIMEOUT_MS - 1);
    expect(state(caller)?.state).toBe('ringing');
    callee.timers.advance(1);
    expect(callee.sent).toEqual([{ type: 'call-answer', accepted: false, v: 1 }]);
    await settle();
    expect(state(caller)).toBeNull();
    expect(caller.media.live()).toEqual([]);
    caller.timers.advance(RING_TIMEOUT_MS);
    expect(typesSent(caller)).toEqual(['call-offer']);
  });

  it('an offer that was lost: the caller ends it and lets go of the camera', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    callee.controller.cleanupForPeer(HIGH);
    await settle();
    caller.timers.advance(RING_TIMEOUT_MS);
    expect(typesSent(caller)).toEqual(['call-offer', 'call-end']);
    expect(state(caller)).toBeNull();
    expect(caller.media.live()).toEqual([]);
  });

  it('an answered call keeps going', async () => {
    const { caller, callee } = await activeCall();
    caller.timers.advance(RING_TIMEOUT_MS * 2);
    callee.timers.advance(RING_TIMEOUT_MS * 2);
    expect(state(caller)?.state).toBe('active');
    expect(state(callee)?.state).toBe('active');
  });
});

describe('a call ended while a request waits stays ended', () => {
  it('ended while the caller\'s media are asked for: the tracks are stopped and no offer goes out', async () => {
    const { caller } = await callPair();
    caller.media.hold = true;
    const starting = caller.controller.startCall(LOW, 'video');
    caller.controller.endCall();
    caller.media.releaseAll();
    await starting;
    expect(state(caller)).toBeNull();
    expect(caller.sent.filter((e) => e.type === 'call-offer')).toEqual([]);
    expect(caller.media.captured).toHaveLength(2);
    expect(caller.media.live()).toEqual([]);
  });

  it('the caller hangs up while the callee\'s media are asked for: no answer goes out and nothing stays captured', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'video');
    await settle();
    callee.media.hold = true;
    const answering = callee.controller.answerCall();
    caller.controller.endCall();
    await settle();
    callee.media.releaseAll();
    await answering;
    expect(state(callee)).toBeNull();
    expect(callee.sent).toEqual([]);
    expect(callee.media.live()).toEqual([]);
  });

  it('ended while a camera or a screen is asked for: the new track is stopped', async () => {
    const { caller } = await activeCall();
    await caller.controller.toggleVideo();
    caller.media.hold = true;
    const camera = caller.controller.toggleVideo();
    const screen = caller.controller.toggleScreenShare();
    caller.controller.endCall();
    caller.media.releaseAll();
    await Promise.all([camera, screen]);
    expect(caller.media.captured.length).toBe(4);
    expect(caller.media.live()).toEqual([]);
    expect(caller.sent.some((e) => e.type === 'screen-share')).toBe(false);
  });

  it('a new call started meanwhile is not taken for the old one', async () => {
    const { caller } = await callPair();
    caller.media.hold = true;
    const first = caller.controller.startCall(LOW, 'video');
    caller.controller.endCall();
    const second = caller.controller.startCall(LOW, 'audio');
    caller.media.releaseAll();
    await Promise.all([first, second]);
    expect(caller.sent.filter((e) => e.type === 'call-offer')).toEqual([{ type: 'call-offer', mediaType: 'audio', v: 1 }]);
    expect(caller.media.live().map((t) => t.kind)).toEqual(['audio']);
    expect(state(caller)?.localStream?.getTracks()).toEqual(caller.media.live());
  });
});

describe('remote media are played only in an active call', () => {
  it('tracks the peer negotiates in with no call, or while ringing, are not attached', async () => {
    const { caller, callee } = await callPair();
    const sender = caller.link.addTrack(new FakeMediaTrack('audio'));
    await caller.link.renegotiate();
    await settle();
    expect(state(callee)).toBeNull();
    caller.link.removeTrack(sender);
    await caller.controller.startCall(LOW, 'audio');
    await caller.link.renegotiate();
    await settle();
    expect(state(callee)?.state).toBe('ringing');
    expect(state(callee)?.remoteStream).toBeNull();
  });
});

describe('the link closing ends the call', () => {
  it('without a call-end, and lets go of camera and microphone on both sides', async () => {
    const { caller, callee } = await activeCall();
    caller.link.close();
    await settle();
    expect(state(caller)).toBeNull();
    expect(state(callee)).toBeNull();
    expect(caller.sent.some((e) => e.type === 'call-end')).toBe(false);
    expect(callee.sent.some((e) => e.type === 'call-end')).toBe(false);
    expect([...caller.media.live(), ...callee.media.live()]).toEqual([]);
  });
});

describe('m-lines stay bounded', () => {
  const bounded = (end: CallEnd) => {
    const lines = mLines(end);
    expect(lines.application).toBe(1);
    expect(lines.audio).toBeLessThanOrEqual(1);
    expect(lines.video).toBeLessThanOrEqual(1);
    expect(end.link.pc.getTransceivers().length).toBeLessThanOrEqual(2);
  };

  it('after calls, camera toggles and screen shares on one link, at most one audio and one video m-line', async () => {
    const { caller, callee } = await callPair();
    const cameras = () => caller.media.captured.filter((t) => t.source === 'user' && t.kind === 'video');
    for (const mediaType of ['video', 'audio', 'video', 'audio'] as const) {
      await caller.controller.startCall(LOW, mediaType);
      await settle();
      await callee.controller.answerCall();
      await settle();
      if (mediaType === 'video') {
        for (let i = 0; i < 3; i += 1) {
          await caller.controller.toggleVideo();
          await caller.controller.toggleVideo();
          await settle();
          // The camera turned on again replaced the old one, which let go of the device.
          expect(cameras().filter((t) => t.readyState === 'live')).toHaveLength(1);
        }
      }
      for (let i = 0; i < 2; i += 1) {
        await caller.controller.toggleScreenShare();
        await settle();
        expect(state(callee)?.remoteIsScreenSharing).toBe(true);
        await callee.controller.toggleScreenShare();
        await settle();
        await callee.controller.toggleScreenShare();
        await caller.controller.toggleScreenShare();
        await settle();
      }
      bounded(caller);
      bounded(callee);
      (mediaType === 'video' ? callee : caller).controller.endCall();
      await settle();
      expect([...caller.media.live(), ...callee.media.live()]).toEqual([]);
    }
    bounded(caller);
    bounded(callee);
    expect(caller.log.lines.filter((l) => l.level === 'error')).toEqual([]);
    expect(callee.log.lines.filter((l) => l.level === 'error')).toEqual([]);
  });

  it('in a video call the screen takes the camera\'s sender and gives it back; a screen ended by the system stops sharing', async () => {
    const { caller, callee } = await activeCall('video');
    const offers = caller.pc().createdDescriptions.filter((d) => d.type === 'offer').length;
    const camera = state(caller)!.localStream!.getVideoTracks()[0]!;
    const videoSender = caller.link.pc.getTransceivers().find((t) => t.sender.track === camera)!.sender;
    await caller.controller.toggleScreenShare();
    const screen = caller.media.captured.at(-1)!;
    expect(screen.source).toBe('display');
    expect(videoSender.track).toBe(screen);
    screen.endBySystem();
    await settle();
    expect(videoSender.track).toBe(camera);
    expect(state(caller)?.isScreenSharing).toBe(false);
    expect(caller.sent.filter((e) => e.type === 'screen-share')).toEqual([
      { type: 'screen-share', sharing: true, v: 1 },
      { type: 'screen-share', sharing: false, v: 1 },
    ]);
    expect(caller.pc().createdDescriptions.filter((d) => d.type === 'offer').length).toBe(offers);
    expect(state(callee)?.remoteIsScreenSharing).toBe(false);
    expect(caller.log.matching('stopped screen sharing')).toHaveLength(1);
  });
});

describe('a link gone while the media were asked for', () => {
  it.each(['closed', 'failed'] as const)('(%s) leaves nothing captured, no error shown and nothing sent', async (how) => {
    const { caller } = await callPair();
    caller.media.hold = true;
    const starting = caller.controller.startCall(LOW, 'video');
    if (how === 'closed') caller.link.close();
    // A peer connection that failed without a close yet: the link is no longer alive for media.
    else caller.pc().connectionState = 'failed';
    caller.media.releaseAll();
    await starting;
    expect(state(caller)).toBeNull();
    expect(caller.media.captured).toHaveLength(2);
    expect(caller.media.live()).toEqual([]);
    expect(caller.sent).toEqual([]);
    expect(caller.controller.callError).toBeNull();
  });

  it('when answering: nothing captured stays, nothing is sent', async () => {
    const { caller, callee } = await callPair();
    await caller.controller.startCall(LOW, 'audio');
    await settle();
    callee.media.hold = true;
    const answering = callee.controller.answerCall();
    callee.pc().connectionState = 'failed';
    callee.media.releaseAll();
    await answering;
    expect(state(callee)).toBeNull();
    expect(callee.media.live()).toEqual([]);
    expect(callee.sent).toEqual([]);
  });
});
