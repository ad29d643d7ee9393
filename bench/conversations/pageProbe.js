// Put into each app page before the front end loads (an init script): it
// counts and times the native commands the page sends through the bridge
// channel (or, in the desktop shell, through its web channel), marks the
// moments the benchmark measures (a composer's Enter, a click, a text or
// element appearing in the DOM and the next frame after it), and holds a
// plain RTCPeerConnection for the raw data-channel baseline. Nothing of the
// app is changed: the commands are seen on WebSocket.send and on the socket's
// answers, or on the shell's `window.__quorvaneInvoke` as the shell defines it.
(() => {
  const now = () => performance.timeOrigin + performance.now();
  // With marks on, the moments below also show in a browser trace (console.timeStamp).
  let traceMarks = false;
  const commands = { counts: Object.create(null), pending: new Map(), times: Object.create(null), answerBytes: Object.create(null), last: Object.create(null), timeline: [] };
  /** Sealed bodies asked for and answered, and waits for a number of answers. */
  const opened = { sent: 0, answered: 0, lastAt: null, waits: [] };
  /** Sealed bodies a command asks for: one per single open, one per request of a batch. */
  const bodiesIn = (cmd, argsText) =>
    cmd === 'decrypt_from_peer' || cmd === 'decrypt_group_message' ? 1 : cmd === 'decrypt_batch' ? argsText.split('"ciphertextHex"').length - 1 : 0;
  const bodiesAnswered = (n, at) => {
    opened.answered += n;
    opened.lastAt = at;
    for (const wait of opened.waits.filter((w) => opened.answered >= w.count)) {
      opened.waits.splice(opened.waits.indexOf(wait), 1);
      wait.resolve(opened.lastAt);
    }
  };
  /** Counts a command sent; returns the sealed bodies it asks for. */
  function sentCall(cmd, argsText) {
    commands.counts[cmd] = (commands.counts[cmd] ?? 0) + 1;
    if (traceMarks) console.timeStamp(`q-send ${cmd}`);
    const bodies = bodiesIn(cmd, argsText);
    opened.sent += bodies;
    return bodies;
  }
  function answeredCall(cmd, at, answered, bytes, bodies) {
    if (bodies > 0) bodiesAnswered(bodies, answered);
    if (traceMarks) console.timeStamp(`q-answer ${cmd}`);
    (commands.times[cmd] ??= []).push(answered - at);
    commands.last[cmd] = { at, answered };
    if (commands.timeline.length < 2_000) commands.timeline.push({ cmd, at, answered });
    commands.answerBytes[cmd] = (commands.answerBytes[cmd] ?? 0) + bytes;
  }
  const watched = new WeakSet();
  const CMD = /"cmd":"([a-z_0-9]+)"/;
  const ID = /^\{"id":(\d+)/;
  const send = WebSocket.prototype.send;
  let appSocket = null;
  const own = new Map();
  let ownId = 1_000_000_000;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.startsWith('{"id":')) {
      appSocket = this;
      const cmd = CMD.exec(data.slice(0, 200));
      const id = ID.exec(data);
      if (cmd && id) {
        const bodies = sentCall(cmd[1], data);
        commands.pending.set(id[1], { cmd: cmd[1], at: now(), bodies });
        if (!watched.has(this)) {
          watched.add(this);
          this.addEventListener('message', (event) => {
            if (typeof event.data !== 'string') return;
            const answered = ID.exec(event.data.slice(0, 40)) ?? /"id":(\d+)/.exec(event.data.slice(-40));
            const mine = answered && own.get(answered[1]);
            if (mine) {
              own.delete(answered[1]);
              mine(now());
              return;
            }
            const call = answered && commands.pending.get(answered[1]);
            if (!call) return;
            commands.pending.delete(answered[1]);
            answeredCall(call.cmd, call.at, now(), event.data.length, call.bodies);
          });
        }
      }
    }
    return send.call(this, data);
  };

  // Arrivals timed before the app's own handlers run: an answer on the bridge channel (a
  // listener added as the socket is made, ahead of the app's), and a chat envelope on a data
  // channel (the app's onmessage wrapped); and the moment a chat envelope was handed to one.
  const arrivals = { answer: Object.create(null), chatIn: null, chatOut: null };
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        if (typeof event.data !== 'string') return;
        const answered = ID.exec(event.data.slice(0, 40)) ?? /"id":(\d+)/.exec(event.data.slice(-40));
        const call = answered && commands.pending.get(answered[1]);
        if (call) arrivals.answer[call.cmd] = now();
      });
    }
  };
  // The desktop shell: its bootstrap defines window.__quorvaneInvoke (name, argsJson) →
  // reply text after this script has run, with Object.defineProperty; the command is timed
  // from the call to its answer's arrival, which comes before the app's own continuation.
  let shellInvoke = null;
  function timedShellInvoke(name, argsJson) {
    const cmd = String(name);
    const bodies = sentCall(cmd, String(argsJson));
    const at = now();
    return shellInvoke(name, argsJson).then((reply) => {
      const answered = now();
      arrivals.answer[cmd] = answered;
      answeredCall(cmd, at, answered, typeof reply === 'string' ? reply.length : 0, bodies);
      return reply;
    });
  }
  if (typeof window.qt === 'object' && !('__quorvaneInvoke' in window)) {
    const define = Object.defineProperty;
    Object.defineProperty = function (target, name, descriptor) {
      if (target === window && name === '__quorvaneInvoke' && typeof descriptor?.value === 'function') {
        Object.defineProperty = define;
        shellInvoke = descriptor.value;
        return define.call(Object, target, name, { ...descriptor, value: timedShellInvoke });
      }
      return define.call(Object, target, name, descriptor);
    };
  }

  const CHAT = /"type":"chat"/;
  const onmessage = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, 'onmessage');
  Object.defineProperty(RTCDataChannel.prototype, 'onmessage', {
    configurable: true,
    get() {
      return onmessage.get.call(this);
    },
    set(handler) {
      const timed =
        typeof handler === 'function'
          ? function (event) {
              if (typeof event.data === 'string' && CHAT.test(event.data.slice(0, 40))) arrivals.chatIn = now();
              return handler.call(this, event);
            }
          : handler;
      onmessage.set.call(this, timed);
    },
  });
  const channelSend = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (typeof data === 'string' && CHAT.test(data.slice(0, 40))) arrivals.chatOut = now();
    return channelSend.call(this, data);
  };

  const marks = { enter: [], clicks: [] };
  window.addEventListener(
    'keydown',
    (event) => {
      if (event.key === 'Enter' && !event.shiftKey) {
        marks.enter.push(now());
        if (traceMarks) console.timeStamp('q-enter');
      }
    },
    true,
  );
  window.addEventListener('click', () => marks.clicks.push(now()), true);

  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(now())));

  /** Resolves with the time `test()` first held after a DOM change (checked at once too), and the next frame's time. */
  function whenDom(test, timeoutMs = 60_000) {
    return new Promise((resolve, reject) => {
      const done = (at) => {
        observer.disconnect();
        clearTimeout(timer);
        nextFrame().then((paint) => resolve({ at, paint }));
      };
      const observer = new MutationObserver(() => {
        if (!test()) return;
        if (traceMarks) console.timeStamp('q-shown');
        done(now());
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error('timed out waiting for the page'));
      }, timeoutMs);
      observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      if (test()) done(now());
    });
  }

  /** The newest message bodies drawn (the list draws only the visible rows and a margin). */
  function bodyShows(text) {
    const bodies = document.querySelectorAll('[data-testid="message-body"]');
    for (let i = bodies.length - 1; i >= Math.max(0, bodies.length - 6); i -= 1) {
      if (bodies[i].textContent.includes(text)) return true;
    }
    return false;
  }

  let expected = null;
  const raw = { pc: null, channel: null, waiting: new Map(), seq: 0 };

  function rawChannel(channel, echo) {
    raw.channel = channel;
    channel.onmessage = ({ data }) => {
      const at = now();
      const [kind, seq, stamp] = data.split(':', 3);
      if (kind === 'p' && echo) channel.send(`r:${seq}:${now()}:${data.slice(kind.length + seq.length + stamp.length + 3)}`);
      if (kind === 'r') {
        const wake = raw.waiting.get(seq);
        raw.waiting.delete(seq);
        wake?.({ at, remote: Number(stamp) });
      }
    };
  }

  async function gathered(pc) {
    if (pc.iceGatheringState === 'complete') return;
    await new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()));
  }

  window.__bench = {
    now,
    traceMarks: (on) => (traceMarks = on),
    commandCounts: () => ({ ...commands.counts }),
    commandTimes: (name) => [...(commands.times[name] ?? [])],
    /** The commands answered so far: name, sent and answered (ms, the page's clock). */
    timeline: () => [...commands.timeline],
    answerBytes: (name) => commands.answerBytes[name] ?? 0,
    count: (name) => commands.counts[name] ?? 0,
    /** Sealed bodies asked for (single opens and batch requests) and answered so far. */
    bodies: () => ({ sent: opened.sent, answered: opened.answered, lastAt: opened.lastAt }),
    /** Resolves with the time the `count`-th body was answered (after the app took the answer) and the next frame's. */
    whenBodiesAnswered(count, timeoutMs = 60_000) {
      const at =
        opened.answered >= count
          ? Promise.resolve(opened.lastAt)
          : new Promise((resolve, reject) => {
              opened.waits.push({ count, resolve });
              setTimeout(() => reject(new Error(`${opened.answered} of ${count} bodies answered in time`)), timeoutMs);
            });
      return at.then((t) => nextFrame().then((paint) => ({ at: t, paint })));
    },
    /** The latest answered call of a command: when it was sent and answered (epoch ms). */
    lastCall: (name) => commands.last[name] ?? null,
    /** When the latest answer to a command reached the page, before the app handled it. */
    lastArrival: (name) => arrivals.answer[name] ?? null,
    /** When the latest chat envelope left on a data channel, and when one last arrived (before the app handled it). */
    lastChatOut: () => arrivals.chatOut,
    lastChatIn: () => arrivals.chatIn,
    marks: () => ({ enter: [...marks.enter], clicks: [...marks.clicks] }),
    lastEnter: () => marks.enter[marks.enter.length - 1] ?? null,
    lastClick: () => marks.clicks[marks.clicks.length - 1] ?? null,
    whenSelector: (selector, timeoutMs) => whenDom(() => document.querySelector(selector) !== null, timeoutMs),
    whenBody: (text, timeoutMs) => whenDom(() => bodyShows(text), timeoutMs),

    /** Arms the receiver: the next body showing `text` is timed (take it with `shown()`). */
    expect(text) {
      expected = { text, result: null };
      const mine = expected;
      whenDom(() => bodyShows(text), 30_000).then(
        (r) => (mine.result = r),
        () => (mine.result = { at: null, paint: null }),
      );
    },
    shown: () => expected?.result ?? null,

    /** One command on the app's own bridge channel (an id the app never uses) or the shell's, timed: the channel's round trip. */
    async channelRoundTrip(cmd, args) {
      if (shellInvoke) {
        const t0 = now();
        await shellInvoke(cmd, JSON.stringify(args));
        return now() - t0;
      }
      if (!appSocket) throw new Error('the app has not used its bridge channel yet');
      const id = String((ownId += 1));
      const answered = new Promise((resolve) => own.set(id, resolve));
      const t0 = now();
      send.call(appSocket, JSON.stringify({ id: Number(id), cmd, args }));
      return (await answered) - t0;
    },

    /** Rows of messages in the DOM now. */
    rows: () => document.querySelectorAll('[data-testid="message"]').length,

    // ----- the raw baseline: a plain RTCPeerConnection between the two pages -----
    async rawOffer() {
      raw.pc = new RTCPeerConnection({ iceServers: [] });
      rawChannel(raw.pc.createDataChannel('raw-bench', { ordered: true }), false);
      await raw.pc.setLocalDescription(await raw.pc.createOffer());
      await gathered(raw.pc);
      return raw.pc.localDescription.toJSON();
    },
    async rawAnswer(offer) {
      raw.pc = new RTCPeerConnection({ iceServers: [] });
      raw.pc.ondatachannel = ({ channel }) => rawChannel(channel, true);
      await raw.pc.setRemoteDescription(offer);
      await raw.pc.setLocalDescription(await raw.pc.createAnswer());
      await gathered(raw.pc);
      return raw.pc.localDescription.toJSON();
    },
    async rawFinish(answer) {
      await raw.pc.setRemoteDescription(answer);
      if (raw.channel.readyState !== 'open') await new Promise((resolve) => raw.channel.addEventListener('open', resolve, { once: true }));
    },
    /** `count` echoes of a text of `length` characters: round trip, and the peer's clock at its echo. */
    async rawEchoes(count, length) {
      const samples = [];
      for (let i = 0; i < count; i += 1) {
        const seq = String((raw.seq += 1));
        const t0 = now();
        const head = `p:${seq}:${t0}:`;
        const reply = new Promise((resolve) => raw.waiting.set(seq, resolve));
        raw.channel.send(head + 'x'.repeat(Math.max(0, length - head.length)));
        const { at, remote } = await reply;
        samples.push({ rtt: at - t0, offset: remote - (t0 + at) / 2 });
      }
      return samples;
    },

    /**
     * Scrolls the message list to its top and back to the bottom, `step`
     * pixels a frame; each frame's time and the rows drawn in it.
     */
    async scrollTopAndBack(step, maxFrames = 5000) {
      const list = document.querySelector('[data-testid="message-list"]');
      if (!list) throw new Error('no message list');
      const frames = [];
      const rows = [];
      let last = await nextFrame();
      const decryptsBefore = opened.sent;
      const run = async (direction) => {
        let stillFor = 0;
        for (let n = 0; n < maxFrames; n += 1) {
          const before = list.scrollTop;
          list.scrollTop = direction < 0 ? Math.max(0, before - step) : before + step;
          const t = await nextFrame();
          frames.push(t - last);
          last = t;
          rows.push(document.querySelectorAll('[data-testid="message"]').length);
          const atEnd = direction < 0 ? list.scrollTop <= 0 : list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
          // The list may grow as rows are measured: stop once at the end for a few frames.
          stillFor = atEnd ? stillFor + 1 : 0;
          if (stillFor >= 5) break;
        }
      };
      await run(-1);
      const topFrames = frames.length;
      const atTop = list.scrollTop;
      await run(1);
      return {
        frames,
        rows,
        topFrames,
        atTop,
        scrollHeight: list.scrollHeight,
        decrypts: opened.sent - decryptsBefore,
      };
    },
  };
})();
