// Watches a page's media from an init script: every peer connection it
// makes, every track getUserMedia and getDisplayMedia hand it (and the
// constraints asked), the sink its audio elements were set to, and the
// inbound RTP bytes per kind. The call tests read it through `media(page)`.

/** Runs in the page before its scripts. */
function mediaWatchScript() {
  const captured = [];
  const constraints = [];
  const peerConnections = [];
  const sinks = [];
  const callSends = [];
  const callSendTimes = [];
  const CALL_TYPES = new Set(['call-offer', 'call-answer', 'call-end', 'screen-share', 'voice-sdp', 'voice-ice']);
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (typeof data === 'string' && data.length < 200_000) {
      try {
        const envelope = JSON.parse(data);
        if (CALL_TYPES.has(envelope.type)) {
          const flags = Object.entries(envelope).filter(([key]) => ['type', 'accepted', 'mediaType', 'sharing'].includes(key));
          callSends.push(Object.fromEntries(flags));
          callSendTimes.push(performance.timeOrigin + performance.now());
        }
      } catch {
        // not an envelope
      }
    }
    return send.call(this, data);
  };
  const devices = navigator.mediaDevices;
  const wrap = (name, source) => {
    const original = devices[name]?.bind(devices);
    if (!original) return;
    devices[name] = async (asked) => {
      constraints.push({ source, asked: JSON.parse(JSON.stringify(asked ?? null)) });
      const stream = await original(asked);
      for (const track of stream.getTracks()) captured.push({ source, track });
      return stream;
    };
  };
  wrap('getUserMedia', 'user');
  wrap('getDisplayMedia', 'display');
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      peerConnections.push(this);
    }
  };
  const setSinkId = HTMLMediaElement.prototype.setSinkId;
  if (setSinkId) {
    HTMLMediaElement.prototype.setSinkId = function (id) {
      sinks.push({ tag: this.tagName.toLowerCase(), id });
      return setSinkId.call(this, id).catch(() => undefined);
    };
  }
  const sections = (pc) => {
    const sdp = pc.localDescription?.sdp ?? '';
    return {
      audio: (sdp.match(/^m=audio /gm) ?? []).length,
      video: (sdp.match(/^m=video /gm) ?? []).length,
      application: (sdp.match(/^m=application /gm) ?? []).length,
    };
  };
  const live = () => peerConnections.filter((pc) => pc.connectionState !== 'closed');
  window.__media = {
    captured: () => captured.map(({ source, track }) => ({ source, kind: track.kind, state: track.readyState })),
    constraints: () => constraints.slice(),
    sinks: () => sinks.slice(),
    /** The call envelopes the page sent on its data channels, in order (their flags only). */
    callSends: () => callSends.slice(),
    /** When each of those left (milliseconds since the epoch, from the page's clock). */
    callSendTimes: () => callSendTimes.slice(),
    peerConnections: () => peerConnections.slice(),
    /** m-lines of each open peer connection's local description. */
    mLines: () => live().map(sections),
    peerConnectionCount: () => peerConnections.length,
    /** Inbound RTP bytes by kind over the open peer connections (`which`: "link" with a data channel, "voice" without). */
    async inbound(which = 'link') {
      const totals = { audio: 0, video: 0 };
      for (const pc of live()) {
        const hasData = sections(pc).application > 0;
        if ((which === 'link') !== hasData) continue;
        const stats = await pc.getStats();
        stats.forEach((report) => {
          if (report.type === 'inbound-rtp' && (report.kind === 'audio' || report.kind === 'video')) totals[report.kind] += report.bytesReceived ?? 0;
        });
      }
      return totals;
    },
    /** Ends the newest screen track as the system does when the user stops sharing there. */
    endScreenCapture() {
      const entry = [...captured].reverse().find((c) => c.source === 'display');
      if (!entry) return false;
      entry.track.stop();
      entry.track.dispatchEvent(new Event('ended'));
      return true;
    },
  };
}

/** The watcher as a script's text, for pages driven through DevTools (the desktop shell). */
export const mediaWatchSource = `(${mediaWatchScript})();`;

export function watchMedia(page) {
  return page.addInitScript(mediaWatchScript);
}

export const media = (page) => ({
  captured: () => page.evaluate(() => window.__media.captured()),
  constraints: () => page.evaluate(() => window.__media.constraints()),
  sinks: () => page.evaluate(() => window.__media.sinks()),
  callSends: () => page.evaluate(() => window.__media.callSends()),
  mLines: () => page.evaluate(() => window.__media.mLines()),
  inbound: (which) => page.evaluate((w) => window.__media.inbound(w), which),
  endScreenCapture: () => page.evaluate(() => window.__media.endScreenCapture()),
});
