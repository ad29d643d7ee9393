// Calls against peers the test speaks for: a scripted bot (voiceBot.mjs)
// whose voice runs on a connection of its own while the peer link is never
// renegotiated, a third peer that tries to answer for others, and a browser
// that refuses the microphone. Each peer is a raw peer page linked to a
// real client page over its own bridge, through the real discovery server.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow } from './clients.mjs';
import { ed25519Identity, startRawPeer } from './rawPeer.mjs';
import { media, watchMedia } from './mediaWatch.mjs';
import { startVoiceBot } from './voiceBot.mjs';

const FAKE_MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
const short = (peerId) => `${peerId.slice(0, 8)}...`;
const envelope = (type, fields = {}) => JSON.stringify({ type, v: 1, ...fields });
// No request leaves the machine: the bot voice connection's STUN server when the discovery server names none.
const LOOPBACK_STUN = 'stun:127.0.0.1:9';

describe('calls with scripted peers', () => {
  let browser;
  let server;
  const cleanups = [];
  let alice;

  before(async () => {
    browser = await launchLinkBrowser(FAKE_MEDIA);
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    alice = await openClient(browser, server, 'alice', cleanups, { beforeLoad: watchMedia });
    await createIdentity(alice, 'alice');
    await alice.page.evaluate((stun) => localStorage.setItem('quorvane:bot-stun-server', stun), LOOPBACK_STUN);
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    await browser?.close();
  });

  /** An id above `peerId`'s, so that its raw peer is the one that offers. */
  function identityAbove(peerId) {
    let identity;
    do identity = ed25519Identity();
    while (identity.peerId <= peerId);
    return identity;
  }

  /** A raw peer (or the voice bot) linked to `client`, held there as a contact. */
  async function linkedPeer(client, start, displayName) {
    const identity = identityAbove(client.peerId);
    await hook(client.page, 'addContact', identity.peerId, displayName);
    const peer = await start(browser, { serverUrl: server.url, identity, displayName });
    cleanups.push(peer.close);
    await waitUntil(`${displayName} linked`, async () => (await peer.isOpen(client.peerId)) && (await hook(client.page, 'summary')).linked.includes(peer.peerId), 45_000);
    return peer;
  }

  const callOf = () => hook(alice.page, 'callState');
  const linkSignals = (peerId) =>
    alice.relay.sent.filter((m) => m.type === 'signal' && m.targetPeerId === peerId && (m.payload?.type === 'offer' || m.payload?.type === 'answer')).length;
  const openWith = (peerId) => peerRow(alice.page, peerId).getByRole('button').first().click();

  async function voiceFlowing(bot) {
    const [aliceFirst, botFirst] = [(await media(alice.page).inbound('voice')).audio, await bot.inboundAudio()];
    await waitUntil('voice both ways', async () => (await media(alice.page).inbound('voice')).audio > aliceFirst + 500 && (await bot.inboundAudio()) > botFirst + 500, 20_000);
  }

  let bot;

  it('a bot\'s voice runs on a connection of its own, and the peer link is never renegotiated', async () => {
    bot = await linkedPeer(alice, startVoiceBot, 'voicebot');
    await alice.log.waitFor(`presence from ${short(bot.peerId)}`);
    const signalsBefore = linkSignals(bot.peerId);
    await openWith(bot.peerId);
    await alice.page.getByRole('button', { name: 'Audio call', exact: true }).click();
    await waitUntil('the bot call active', async () => (await callOf())?.state === 'active');
    await voiceFlowing(bot);
    assert.ok(alice.log.has(`bot voice PC created for ${short(bot.peerId)}`));
    assert.ok(!alice.log.has('failed to add bot voice ICE candidate'), 'candidates without a media id are taken');
    assert.equal(linkSignals(bot.peerId), signalsBefore);
    const lines = await media(alice.page).mLines();
    assert.deepEqual(lines.find((l) => l.application === 1), { audio: 0, video: 0, application: 1 }, JSON.stringify(lines));
    assert.deepEqual((await media(alice.page).constraints()).at(-1), { source: 'user', asked: { audio: true, video: false } });

    await alice.page.getByRole('button', { name: 'End call', exact: true }).click();
    await waitUntil('the bot closed its voice connection', async () => (await bot.botState()).closed === 1);
    const captured = await media(alice.page).captured();
    assert.ok(captured.length > 0 && captured.every((t) => t.state === 'ended'));
    assert.equal(linkSignals(bot.peerId), signalsBefore);
  });

  it('a third peer answering the bot\'s voice offer is ignored: the microphone goes to the bot only', async () => {
    const third = await linkedPeer(alice, startRawPeer, 'third');
    await bot.holdAnswer();
    await openWith(bot.peerId);
    await alice.page.getByRole('button', { name: 'Audio call', exact: true }).click();
    await waitUntil('the voice offer at the bot', async () => (await bot.botState()).offers === 2);
    const offer = await bot.lastOffer();
    // The third peer answers that offer from a connection of its own, with its candidates.
    await third.page.evaluate(async ([target, sdp]) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.__forged = pc;
      const send = (fields) => window.__rawPeer.send(target, JSON.stringify({ v: 1, ...fields }));
      pc.onicecandidate = ({ candidate }) => candidate?.candidate && send({ type: 'voice-ice', candidate: candidate.candidate, mid: candidate.sdpMid });
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      send({ type: 'voice-sdp', sdpType: 'answer', sdp: pc.localDescription.sdp });
    }, [alice.peerId, offer]);
    await alice.log.waitFor(`voice-sdp from ${short(third.peerId)} ignored`);
    await bot.releaseAnswer();
    await voiceFlowing(bot);
    const forged = await third.page.evaluate(async () => {
      let bytes = 0;
      (await window.__forged.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp') bytes += r.bytesReceived ?? 0;
      });
      return { ice: window.__forged.iceConnectionState, bytes };
    });
    assert.equal(forged.bytes, 0);
    assert.ok(!['connected', 'completed'].includes(forged.ice), forged.ice);
    assert.ok(!alice.log.has('failed to set bot voice answer'));
    await alice.page.getByRole('button', { name: 'End call', exact: true }).click();
    await waitUntil('the bot closed its voice connection', async () => (await bot.botState()).closed === 2);
  });

  it('a third peer\'s call-answer after its own call-offer leaves alice\'s call ringing, with nothing captured', async () => {
    const third = await linkedPeer(alice, startRawPeer, 'caller');
    const asked = (await media(alice.page).constraints()).length;
    await third.send(alice.peerId, envelope('call-offer', { mediaType: 'video' }));
    await waitUntil('alice ringing', async () => (await callOf())?.state === 'ringing');
    await openWith(third.peerId);
    await alice.page.getByText('caller is calling (video)...').waitFor();
    await third.send(alice.peerId, envelope('call-answer', { accepted: true }));
    await third.send(alice.peerId, envelope('screen-share', { sharing: 'true' }));
    await alice.log.waitFor(`call-answer from ${short(third.peerId)} ignored`);
    assert.deepEqual(await callOf(), {
      peerId: third.peerId,
      state: 'ringing',
      mediaType: 'video',
      direction: 'incoming',
      startedAt: null,
      isMuted: false,
      isVideoOff: false,
      isScreenSharing: false,
      remoteIsScreenSharing: false,
      remoteTracks: [],
    });
    assert.equal((await media(alice.page).constraints()).length, asked);
    await third.send(alice.peerId, envelope('call-end'));
    await waitUntil('the call gone', async () => (await callOf()) === null);
  });

  it('a browser that refuses the microphone shows "Microphone/camera permission denied"', async () => {
    const denying = await launchLinkBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream=deny']);
    cleanups.push(() => denying.close());
    const carol = await openClient(denying, server, 'carol', cleanups);
    await createIdentity(carol, 'carol');
    const peer = await linkedPeer(carol, startRawPeer, 'callee');
    await peerRow(carol.page, peer.peerId).getByRole('button').first().click();
    await carol.page.getByRole('button', { name: 'Audio call', exact: true }).click();
    await carol.page.getByText('Microphone/camera permission denied').waitFor();
    assert.equal(await hook(carol.page, 'callState'), null);
    assert.ok(carol.log.has('failed to start call:'));
    assert.ok(!(await peer.received()).some((r) => JSON.parse(r.data).type === 'call-offer'), 'no offer went out');
  });
});
