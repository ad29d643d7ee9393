// The desktop shell (build/bin/quorvane) in a call: offscreen, with
// Chromium's fake devices, driven through its DevTools port. Capture is
// granted to the bundle's own origin and refused to a page of another origin
// framed inside it (screen capture too, though offscreen there is no screen
// to read); a call between the shell and a bridge page in Chromium
// connects with audio flowing both ways, through the real discovery server;
// on a virtual X display (Xvfb) a screen share takes the primary screen.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { discoveryServer, waitUntil } from './discoveryServer.mjs';
import { createIdentity, hook, launchLinkBrowser, openClient, peerRow, waitForPeer } from './clients.mjs';
import { makeDataDir, removeDataDir, shellBinary, startShell } from './harness.mjs';
import { media, mediaWatchSource, watchMedia } from './mediaWatch.mjs';

const PASSWORD = 'correct horse battery';
const FAKE_MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];

/** A page of another origin that asks for the microphone and tells its parent what became of it. */
function otherOriginPage() {
  const server = http.createServer((_request, response) => {
    response.setHeader('content-type', 'text/html');
    response.end(`<!doctype html><script>
      navigator.mediaDevices.getUserMedia({ audio: true })
        .then((s) => { s.getTracks().forEach((t) => t.stop()); parent.postMessage('granted', '*'); })
        .catch((e) => parent.postMessage('refused: ' + e.name, '*'));
    </script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) })));
}

const XVFB = '/usr/bin/Xvfb';

/** A virtual X screen of 1280 × 800 on a display number Xvfb picks itself. */
function startXvfb() {
  const child = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const display = new Promise((resolve, reject) => {
    child.stdio[3].once('data', (data) => resolve(`:${String(data).trim()}`));
    exited.then((code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  return display.then((name) => ({
    display: name,
    stop: async () => {
      child.kill('SIGTERM');
      await exited;
    },
  }));
}

/** In the page, as a click would: the screen capture's first video track settings, or the error's name. */
const screenCapture = async (page) => {
  const capture = async () => {
    try {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
      const { width, height } = stream.getVideoTracks()[0].getSettings();
      stream.getTracks().forEach((t) => t.stop());
      return { width, height };
    } catch (error) {
      return error.name;
    }
  };
  const { result } = await page.send('Runtime.evaluate', { expression: `(${capture})()`, awaitPromise: true, userGesture: true, returnByValue: true });
  return result.value;
};

describe('calls in the desktop shell', { skip: !existsSync(shellBinary) && `${shellBinary} is not built` }, () => {
  const cleanups = [];
  let server;
  let shell;
  let page;
  let shellPeerId;

  before(async () => {
    server = discoveryServer();
    cleanups.push(() => server.stop());
    await server.start();
    const dataDir = await makeDataDir('shell-calls');
    cleanups.push(() => removeDataDir(dataDir));
    shell = await startShell({ dataDir, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --disable-gpu' } });
    cleanups.push(shell.stop);
    page = shell.page;
    await page.addInitScript(`window.__quorvaneEnableTestHooks = true; localStorage.setItem('quorvane:preferred-server', ${JSON.stringify(server.url)});`);
    await page.addInitScript(mediaWatchSource);
    await page.reload();
    await page.click({ button: 'Enter' });
    await page.fill({ label: 'Username' }, 'shell-alice');
    await page.fill({ label: 'Password (min 8 characters)' }, PASSWORD);
    await page.fill({ label: 'Confirm password' }, PASSWORD);
    await page.click({ button: 'Create Identity' });
    shellPeerId = await page.waitFor(() => {
      const text = document.querySelector('[data-testid="peer-id"]')?.textContent ?? '';
      return /^[0-9a-f]{64}$/.test(text) ? text : null;
    }, null, { timeout: 60_000 });
  });
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
  });

  it('grants capture to the bundle and refuses it to a page of another origin framed in it', async () => {
    assert.equal(await page.evaluate(() => location.origin), 'app://quorvane');
    const own = await page.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      const kinds = stream.getTracks().map((t) => t.kind).sort();
      stream.getTracks().forEach((t) => t.stop());
      return kinds;
    });
    assert.deepEqual(own, ['audio', 'video']);
    // Screen capture is switched on and granted; offscreen there is no screen to read, so the
    // source fails to start, but the request is not refused (the screen itself: below).
    assert.equal(await screenCapture(page), 'NotReadableError');

    const other = await otherOriginPage();
    cleanups.push(other.close);
    // The bundle's policy frames nothing: it is lifted for this check only, so another origin can ask at all.
    await page.send('Page.setBypassCSP', { enabled: true });
    await page.reload();
    const answer = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          addEventListener('message', ({ data }) => resolve(data), { once: true });
          const frame = document.createElement('iframe');
          frame.allow = 'microphone; camera';
          frame.src = url;
          document.body.append(frame);
        }),
      other.url,
    );
    assert.equal(answer, 'refused: NotAllowedError');
    assert.ok(shell.output.some((line) => line.includes(`refused to ${other.url.replace(/\/$/, '')}`)), shell.output.join('\n'));
    await page.send('Page.setBypassCSP', { enabled: false });
    await page.reload();
    await page.waitForElement({ text: 'Settings' }, { timeout: 30_000 });
  });

  it('a call between the shell and a bridge page connects with audio flowing both ways', async () => {
    const browser = await launchLinkBrowser(FAKE_MEDIA);
    cleanups.push(() => browser.close());
    const bob = await openClient(browser, server, 'bob', cleanups, { beforeLoad: watchMedia });
    await createIdentity(bob, 'bob');
    await hook(bob.page, 'addContact', shellPeerId, 'shell-alice');
    await page.evaluate((id) => window.__quorvaneTest.addContact(id, 'bob'), bob.peerId);
    await waitForPeer(bob.page, shellPeerId, { linked: true });
    await page.waitFor((id) => document.querySelector(`[data-testid="peer"][data-peer-id="${id}"][data-linked="true"]`) !== null, bob.peerId, { timeout: 45_000 });
    await page.evaluate((id) => document.querySelector(`[data-testid="peer"][data-peer-id="${id}"] button`).click(), bob.peerId);
    await page.click({ button: 'Audio call' });
    await peerRow(bob.page, shellPeerId).getByRole('button').first().click();
    await bob.page.getByText('shell-alice is calling (audio)...').waitFor();
    await bob.page.getByRole('button', { name: 'Accept', exact: true }).click();

    const shellInbound = () => page.evaluate(() => window.__media.inbound());
    const [shellFirst, bobFirst] = [await shellInbound(), await media(bob.page).inbound()];
    await waitUntil('audio both ways', async () => (await shellInbound()).audio > shellFirst.audio + 1000 && (await media(bob.page).inbound()).audio > bobFirst.audio + 1000, 30_000);
    await page.click({ button: 'End call' });
    await waitUntil('bob\'s call gone', async () => (await hook(bob.page, 'callState')) === null);
    const captured = await page.evaluate(() => window.__media.captured());
    assert.ok(captured.length > 0 && captured.every((t) => t.state === 'ended'), JSON.stringify(captured));
  });

  it('shares the primary screen on a display', { skip: !existsSync(XVFB) && `${XVFB} is not installed` }, async () => {
    const xvfb = await startXvfb();
    cleanups.push(xvfb.stop);
    const dataDir = await makeDataDir('shell-screen');
    cleanups.push(() => removeDataDir(dataDir));
    const onScreen = await startShell({ dataDir, env: { QT_QPA_PLATFORM: 'xcb', DISPLAY: xvfb.display, QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu' } });
    cleanups.push(onScreen.stop);
    await onScreen.page.waitForElement({ text: 'Peer to peer comms system' });
    assert.deepEqual(await screenCapture(onScreen.page), { width: 1280, height: 800 });
  });
});
