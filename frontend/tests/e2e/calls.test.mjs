// Calls between two real Chromium pages over their own bridges and the real
// discovery server, with Chromium's fake camera, microphone and screen: the
// call banner and panel, the media flowing both ways, the toggles keeping one
// audio and one video m-line, every captured track let go however the call
// ends, an unanswered call, "Decline", and the audio devices of the settings.
// An init script (mediaWatch.mjs) watches the pages' peer connections,
// captures and data-channel sends. The checks run in order over one pair.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { waitUntil } from './discoveryServer.mjs';
import { hook } from './clients.mjs';
import { openConversation, startLinkedPair, waitLinked } from './conversationHelpers.mjs';
import { media, watchMedia } from './mediaWatch.mjs';

export const FAKE_MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];

const button = (client, name) => client.page.getByRole('button', { name, exact: true });
const status = (client) => client.page.getByTestId('call-status');

/** Inbound RTP bytes of both kinds rise on the page's link. */
async function mediaFlowing(client, kinds = ['audio', 'video']) {
  const first = await media(client.page).inbound();
  await waitUntil(`${client.label}'s inbound ${kinds.join(' and ')} rising`, async () => {
    const now = await media(client.page).inbound();
    return kinds.every((kind) => now[kind] > first[kind] + 1000);
  }, 20_000);
}

/** At most one audio and one video m-line beside the data channel's, on every open peer connection. */
async function assertBounded(client) {
  for (const lines of await media(client.page).mLines()) {
    assert.equal(lines.application, 1, JSON.stringify(lines));
    assert.ok(lines.audio <= 1 && lines.video <= 1, `${client.label}: ${JSON.stringify(lines)}`);
  }
}

const liveCaptures = async (client) => (await media(client.page).captured()).filter((t) => t.state !== 'ended');

async function assertAllEnded(client) {
  await waitUntil(`every track ${client.label} captured ended`, async () => (await liveCaptures(client)).length === 0);
  assert.ok((await media(client.page).captured()).length > 0);
}

const callOf = (client) => hook(client.page, 'callState');

async function startVideoCall(alice, bob) {
  await button(alice, 'Video call').click();
  await bob.page.getByText('alice is calling (video)...').waitFor();
  await button(bob, 'Accept').click();
  await waitUntil('both active', async () => (await callOf(alice))?.state === 'active' && (await callOf(bob))?.state === 'active');
}

describe('calls between two pages', () => {
  let pair;
  let alice;
  let bob;

  before(async () => {
    pair = await startLinkedPair({ browserArgs: FAKE_MEDIA, beforeLoad: watchMedia });
    ({ alice, bob } = pair);
    await openConversation(alice, bob.peerId);
    await openConversation(bob, alice.peerId);
  });
  after(() => pair?.close());

  it('alice calls bob with video: bob sees who calls and answers; media flow both ways and the status line counts', async () => {
    await button(alice, 'Video call').click();
    await status(alice).filter({ hasText: 'Ringing...' }).waitFor();
    const banner = bob.page.getByTestId('call-banner');
    await banner.getByText('alice is calling (video)...').waitFor();
    assert.equal(await button(bob, 'Audio call').count(), 0, 'no call buttons while a call exists');
    await button(bob, 'Accept').click();
    await mediaFlowing(alice);
    await mediaFlowing(bob);
    for (const client of [alice, bob]) {
      await client.page.getByTestId('call-remote-video').waitFor();
      await client.page.getByTestId('call-local-video').waitFor();
      // The status line reads minutes and two-digit seconds, and moves on.
      await status(client).filter({ hasText: /^\d+:[0-5]\d$/ }).waitFor();
      const first = await status(client).textContent();
      await status(client).filter({ hasText: /^\d+:[0-5]\d$/ }).filter({ hasNotText: first }).waitFor();
      await assertBounded(client);
    }
    assert.ok(alice.log.has('[webrtc] started video call with'));
    assert.ok(bob.log.has('[webrtc] answered video call from'));
  });

  it('mute, the camera three times and the screen twice keep one audio and one video m-line; bob sees "Screen shared"', async () => {
    await button(alice, 'Mute').click();
    await button(alice, 'Unmute').click();
    await button(alice, 'Mute').waitFor();
    for (let i = 0; i < 3; i += 1) {
      await button(alice, 'Turn off camera').click();
      await button(alice, 'Turn on camera').click();
      await button(alice, 'Turn off camera').waitFor();
    }
    // The camera turned on again replaced the one before, which let go of the device.
    const cameras = (await media(alice.page).captured()).filter((t) => t.source === 'user' && t.kind === 'video');
    assert.equal(cameras.length, 4);
    assert.equal(cameras.filter((t) => t.state === 'live').length, 1);
    for (let i = 0; i < 2; i += 1) {
      await button(alice, 'Share screen').click();
      await bob.page.getByText('Screen shared').waitFor();
      await button(alice, 'Stop screen sharing').click();
      await bob.page.getByText('Screen shared').waitFor({ state: 'detached' });
    }
    await mediaFlowing(bob);
    await assertBounded(alice);
    await assertBounded(bob);
  });

  it('a screen capture that ends by itself stops sharing as the button does', async () => {
    await button(bob, 'Share screen').click();
    await alice.page.getByText('Screen shared').waitFor();
    assert.equal(await media(bob.page).endScreenCapture(), true);
    await button(bob, 'Share screen').waitFor();
    await alice.page.getByText('Screen shared').waitFor({ state: 'detached' });
    const shares = (await media(bob.page).callSends()).filter((m) => m.type === 'screen-share').map((m) => m.sharing);
    assert.deepEqual(shares, [true, false]);
    await assertBounded(bob);
  });

  it('"End call" on bob\'s side leaves every captured track ended on both', async () => {
    await button(bob, 'End call').click();
    await waitUntil('alice\'s call gone', async () => (await callOf(alice)) === null);
    await assertAllEnded(alice);
    await assertAllEnded(bob);
    await button(alice, 'Video call').waitFor();
  });

  it('a second call on the same link adds no m-line, and "End call" on alice\'s side ends it on both', async () => {
    await startVideoCall(alice, bob);
    await mediaFlowing(alice);
    await mediaFlowing(bob);
    await assertBounded(alice);
    await assertBounded(bob);
    await button(alice, 'End call').click();
    await waitUntil('bob\'s call gone', async () => (await callOf(bob)) === null);
    await assertAllEnded(alice);
    await assertAllEnded(bob);
  });

  it('in an audio call the screen goes on one new video m-line, used again by the next share', async () => {
    await button(alice, 'Audio call').click();
    await button(bob, 'Accept').click();
    await waitUntil('both active', async () => (await callOf(alice))?.state === 'active' && (await callOf(bob))?.state === 'active');
    assert.equal(await button(alice, 'Turn off camera').count(), 0, 'no camera button in an audio call');
    for (let i = 0; i < 2; i += 1) {
      await button(alice, 'Share screen').click();
      await bob.page.getByText('Screen shared').waitFor();
      await bob.page.getByTestId('call-remote-video').waitFor();
      await button(alice, 'Stop screen sharing').click();
      await bob.page.getByText('Screen shared').waitFor({ state: 'detached' });
    }
    await assertBounded(alice);
    await assertBounded(bob);
    await button(bob, 'End call').click();
    await waitUntil('alice\'s call gone', async () => (await callOf(alice)) === null);
    await assertAllEnded(alice);
    await assertAllEnded(bob);
  });

  it('an unanswered call ends on both sides; "Decline" sends exactly one refusal', async () => {
    for (const client of [alice, bob]) await hook(client.page, 'setCallRingTimeout', 1500);
    await button(alice, 'Audio call').click();
    await bob.page.getByText('alice is calling (audio)...').waitFor();
    await waitUntil('both calls ended by the ring time-out', async () => (await callOf(alice)) === null && (await callOf(bob)) === null);
    await assertAllEnded(alice);
    for (const client of [alice, bob]) await hook(client.page, 'setCallRingTimeout', 60_000);

    const before = (await media(bob.page).callSends()).length;
    await button(alice, 'Video call').click();
    await button(bob, 'Decline').click();
    await waitUntil('alice\'s call refused', async () => (await callOf(alice)) === null);
    const sent = (await media(bob.page).callSends()).slice(before);
    assert.deepEqual(sent, [{ type: 'call-answer', accepted: false }]);
    await assertAllEnded(alice);
  });

  it('"Load audio devices" lists the fake devices; the microphone chosen is the one asked for, the speaker the one played on', async () => {
    const { page } = alice;
    await button(alice, 'Settings').click();
    const section = page.getByRole('region', { name: 'Audio Devices' });
    await section.getByRole('button', { name: 'Load audio devices' }).click();
    const microphone = section.getByLabel('Microphone');
    await microphone.waitFor();
    const options = await microphone.locator('option').evaluateAll((all) => all.map((o) => ({ value: o.value, label: o.textContent })));
    assert.equal(options[0].label, 'System default');
    const fake = options.filter((o) => o.value !== '' && o.value !== 'default');
    assert.ok(fake.length >= 1, JSON.stringify(options));
    assert.ok(fake.every((o) => o.label.length > 0));
    const chosen = fake.at(-1).value;
    await microphone.selectOption(chosen);
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvane:audioInputDeviceId')), chosen);
    const speakers = await section.getByLabel('Speaker').locator('option').evaluateAll((all) => all.map((o) => o.value));
    const speaker = speakers.filter((v) => v !== '' && v !== 'default').at(-1) ?? speakers.at(-1);
    await section.getByLabel('Speaker').selectOption(speaker);
    await section.getByLabel('Microphone').selectOption('');
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvane:audioInputDeviceId')), null);
    await microphone.selectOption(chosen);
    // The microphone that was asked for to fill the lists was let go at once.
    assert.equal((await liveCaptures(alice)).length, 0);

    await button(alice, 'Close settings').click();
    await openConversation(alice, bob.peerId);
    await startVideoCall(alice, bob);
    const asked = (await media(page).constraints()).filter((c) => c.source === 'user').at(-1).asked;
    assert.deepEqual(asked.audio, { deviceId: { exact: chosen } });
    await waitUntil('the speaker set on the call audio', async () => (await media(page).sinks()).some((s) => s.tag === 'audio' && s.id === speaker));
    await mediaFlowing(alice);
    await button(alice, 'End call').click();
    await waitUntil('bob\'s call gone', async () => (await callOf(bob)) === null);
  });

  it('bob reloading his page ends alice\'s call and lets go of her tracks', async () => {
    await startVideoCall(alice, bob);
    await bob.page.reload();
    await waitUntil('alice\'s call ended', async () => (await callOf(alice)) === null, 30_000);
    await assertAllEnded(alice);
    await bob.page.getByTestId('peer-id').waitFor({ timeout: 30_000 });
    await waitLinked(alice, bob);
    await openConversation(bob, alice.peerId);
  });

  it('alice moving to another server ends the call on both sides without a call-end', async () => {
    await startVideoCall(alice, bob);
    const ends = async (client) => (await media(client.page).callSends()).filter((m) => m.type === 'call-end').length;
    const before = [await ends(alice), await ends(bob)];
    const { connectedServerUrl } = await hook(alice.page, 'summary');
    await hook(alice.page, 'switchNode', connectedServerUrl);
    await waitUntil('both calls ended', async () => (await callOf(alice)) === null && (await callOf(bob)) === null, 30_000);
    await assertAllEnded(alice);
    await assertAllEnded(bob);
    assert.deepEqual([await ends(alice), await ends(bob)], before);
  });
});
