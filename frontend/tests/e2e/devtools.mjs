// The desktop shell (build/bin/quorvane) under test, offscreen, driven through
// Qt WebEngine's DevTools port (QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:PORT).
//
// Qt 6.4's engine is Chromium 102, and playwright-core's connectOverCDP does
// not work against it: it opens with Browser.setDownloadBehavior, which Qt's
// DevTools server refuses ("Browser context management is not supported").
// So this is a small client of its own on the page's DevTools WebSocket, with
// only what the tests need: evaluate, wait for a condition, fill, click,
// press a key, screenshot, init scripts and the page's console.
//
//   const shell = await startShell({ dataDir });
//   await shell.page.fill({ label: 'Username' }, 'alice');
//   await shell.page.click({ button: 'Create Identity' });
//   await shell.page.waitFor(() => document.querySelector('[data-testid="peer-id"]')?.textContent);
//   await shell.stop();
//
// Elements are named as { css }, { label } (a label's own text), { button }
// (a button's text or accessible name), { text } (an element's whole text) or
// { testId }.
import { spawn } from 'node:child_process';
import { chown, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { freePort, getLoopbackJson } from './discoveryServer.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const shellBinary = process.env.QUORVANE_SHELL ?? path.join(repoRoot, 'build/bin/quorvane');

const { WebSocket: NodeWebSocket } = new JSDOM('', { url: 'http://127.0.0.1/' }).window;

const START_TIMEOUT_MS = 30_000;
const DEFAULT_TIMEOUT_MS = 15_000;
const STOP_GRACE_MS = 10_000;
/** Starts tried before giving up on a DevTools port no other process took first. */
const PORT_ATTEMPTS = 3;
const STARTED = /Remote debugging server started successfully/;
const NOT_STARTED = /Cannot start http server for devtools|Couldn't start the inspector server|Invalid port given for the inspector server/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The page target of the application's window, once it is there. */
async function findPageTarget(port, deadline) {
  for (;;) {
    const targets = await getLoopbackJson(port, '/json/list', 2_000).catch(() => []);
    const page = targets.find((t) => t.type === 'page' && t.webSocketDebuggerUrl);
    if (page) return page;
    if (Date.now() > deadline) throw new Error('the shell showed no page on its DevTools port');
    await sleep(50);
  }
}

/**
 * Finds the element named by `which` in the page (see the file's head); the
 * text of this function is sent into the page with each call that needs it.
 */
function findElement(which) {
  const own = (el) => (el.textContent ?? '').replace(/\s+/g, ' ').trim();
  const visible = (el) => el.getClientRects().length > 0;
  const all = (selector) => [...document.querySelectorAll(selector)].filter(visible);
  if (which.css) return all(which.css)[0] ?? null;
  if (which.testId) return all(`[data-testid="${which.testId}"]`)[0] ?? null;
  if (which.label) {
    for (const label of all('label')) {
      const text = [...label.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE || n.tagName === 'SPAN').map(own).join(' ').trim();
      if (text === which.label && label.control) return label.control;
    }
    return all(`[aria-label="${CSS.escape(which.label)}"]`).find((el) => el.matches('input, textarea, select')) ?? null;
  }
  if (which.button) {
    return all('button, [role="button"]').find((el) => own(el) === which.button || el.getAttribute('aria-label') === which.button) ?? null;
  }
  if (which.text) return all('body *').find((el) => own(el) === which.text) ?? null;
  throw new Error(`unknown element description ${JSON.stringify(which)}`);
}

const describe = (which) => JSON.stringify(which);

/** One page's DevTools session: commands, events and the helpers on top of them. */
class DevToolsPage {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    /** The page's console lines and uncaught exceptions, as text. */
    this.console = [];
    socket.addEventListener('message', (event) => this.receive(JSON.parse(event.data)));
    socket.addEventListener('close', () => {
      for (const { reject, method } of this.pending.values()) reject(new Error(`DevTools closed during ${method}`));
      this.pending.clear();
    });
    this.on('Runtime.consoleAPICalled', ({ type, args }) => {
      this.console.push(`${type}: ${args.map((a) => (a.value !== undefined ? String(a.value) : a.description ?? a.type)).join(' ')}`);
    });
    this.on('Runtime.exceptionThrown', ({ exceptionDetails }) => {
      this.console.push(`pageerror: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    });
  }

  static async connect(url) {
    const socket = new NodeWebSocket(url);
    await new Promise((resolve, reject) => {
      socket.addEventListener('open', resolve, { once: true });
      socket.addEventListener('error', () => reject(new Error(`cannot open DevTools at ${url}`)), { once: true });
    });
    const page = new DevToolsPage(socket);
    await page.send('Runtime.enable');
    await page.send('Page.enable');
    return page;
  }

  receive(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    for (const listener of this.listeners.get(message.method) ?? []) listener(message.params);
  }

  /** Sends one DevTools command and resolves with its result. */
  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, listener) {
    const list = this.listeners.get(method) ?? [];
    list.push(listener);
    this.listeners.set(method, list);
    return () => list.splice(list.indexOf(listener), 1);
  }

  /** Resolves at the next event `method` whose params pass `test`. */
  once(method, test = () => true, timeoutMs = DEFAULT_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`timed out waiting for ${method}`));
      }, timeoutMs);
      const off = this.on(method, (params) => {
        if (!test(params)) return;
        clearTimeout(timer);
        off();
        resolve(params);
      });
    });
  }

  /**
   * Runs `fn(...args)` in the page (a function, or an expression as text) and
   * resolves with its value; a promise is awaited. A throw in the page rejects.
   */
  async evaluate(fn, ...args) {
    const expression = typeof fn === 'function' ? `(${fn})(...${JSON.stringify(args)})` : fn;
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    if (exceptionDetails) {
      throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  /**
   * Resolves with the first truthy value of `fn(arg)` in the page, checked at
   * once and after every change of the DOM; a navigation meanwhile starts the
   * wait again in the new document.
   */
  async waitFor(fn, arg = null, { timeout = DEFAULT_TIMEOUT_MS } = {}) {
    const deadline = Date.now() + timeout;
    const waiter = (check, argument, ms) =>
      new Promise((resolve, reject) => {
        const test = () => {
          try {
            return check(argument);
          } catch {
            return null;
          }
        };
        const now = test();
        if (now) return resolve(now);
        const observer = new MutationObserver(() => {
          const value = test();
          if (value) finish(() => resolve(value));
        });
        const timer = setTimeout(() => finish(() => reject(new Error('timed out'))), ms);
        function finish(then) {
          observer.disconnect();
          clearTimeout(timer);
          then();
        }
        observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      });
    for (;;) {
      const left = deadline - Date.now();
      if (left <= 0) break;
      try {
        return await this.evaluate(`(${waiter})(${fn}, ${JSON.stringify(arg)}, ${left})`);
      } catch (error) {
        // A reload or navigation destroys the document the wait ran in.
        if (!/context|destroyed|navigat/i.test(error.message)) {
          if (/timed out/.test(error.message)) break;
          throw error;
        }
        await sleep(20);
      }
    }
    throw new Error(`timed out after ${timeout} ms waiting for ${typeof fn === 'function' ? fn.toString().slice(0, 160) : fn}${arg === null ? '' : ` (${JSON.stringify(arg)})`}`);
  }

  /** Waits for the element and resolves with its text. */
  async waitForElement(which, options) {
    return this.waitFor(`(w) => { const el = (${findElement})(w); return el ? (el.textContent ?? '') || true : null; }`, which, options);
  }

  /** Whether the element is in the page now (no wait). */
  has(which) {
    return this.evaluate(`((w) => (${findElement})(w) !== null)(${JSON.stringify(which)})`);
  }

  /** The centre of the element in the viewport, after scrolling it into view. */
  async centreOf(which, options) {
    await this.waitForElement(which, options);
    const point = await this.evaluate(`((w) => {
      const el = (${findElement})(w);
      if (!el) return null;
      el.scrollIntoView({ block: 'center', inline: 'center' });
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, disabled: !!el.disabled };
    })(${JSON.stringify(which)})`);
    if (!point) throw new Error(`no element ${describe(which)}`);
    return point;
  }

  /** A real mouse click (pressed and released) at the element's centre; waits while it is disabled. */
  async click(which, options) {
    await this.waitFor(`(w) => { const el = (${findElement})(w); return el && !el.disabled; }`, which, options);
    const { x, y } = await this.centreOf(which, options);
    await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
    await this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
  }

  /** Focuses the field, selects what it holds and types `text` over it (as the keyboard's text input does). */
  async fill(which, text, options) {
    await this.waitForElement(which, options);
    const found = await this.evaluate(`((w) => {
      const el = (${findElement})(w);
      if (!el) return false;
      el.focus();
      if (typeof el.select === 'function') el.select();
      else document.execCommand('selectAll');
      return true;
    })(${JSON.stringify(which)})`);
    if (!found) throw new Error(`no field ${describe(which)}`);
    if (text === '') await this.press('Delete');
    else await this.send('Input.insertText', { text });
  }

  /** Presses and releases one key of the focused element: 'Enter', 'Escape', 'Tab', 'Delete' or a character. */
  async press(key) {
    const named = {
      Enter: { code: 'Enter', keyCode: 13, text: '\r' },
      Escape: { code: 'Escape', keyCode: 27 },
      Tab: { code: 'Tab', keyCode: 9 },
      Delete: { code: 'Delete', keyCode: 46 },
    }[key];
    const info = named ?? { code: `Key${key.toUpperCase()}`, keyCode: key.toUpperCase().charCodeAt(0), text: key };
    const base = { key, code: info.code, windowsVirtualKeyCode: info.keyCode, nativeVirtualKeyCode: info.keyCode };
    await this.send('Input.dispatchKeyEvent', { type: info.text ? 'keyDown' : 'rawKeyDown', ...base, ...(info.text ? { text: info.text, unmodifiedText: info.text } : {}) });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  }

  /** A PNG of the page as drawn; written to `file` when given. */
  async screenshot(file = null) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    const png = Buffer.from(data, 'base64');
    if (file) await writeFile(file, png);
    return png;
  }

  /** Runs `source` in every document the page loads from now on, before the page's own scripts. */
  async addInitScript(source) {
    await this.send('Page.addScriptToEvaluateOnNewDocument', { source });
  }

  /** Reloads the page and resolves once it has loaded. */
  async reload(timeoutMs = DEFAULT_TIMEOUT_MS) {
    const loaded = this.once('Page.loadEventFired', () => true, timeoutMs);
    await this.send('Page.reload', { ignoreCache: false });
    await loaded;
  }

  close() {
    this.socket.close();
  }
}

/**
 * Starts the desktop shell offscreen over `dataDir` with its DevTools port on
 * loopback, and connects to its window's page. Resolves with the process's
 * output lines, its pid, the page and `stop()` (SIGTERM, the exit step runs;
 * SIGKILL after a grace period). `env` adds to the environment. `user` ({ uid, gid },
 * for a caller running as root) runs it as that user, with Chromium's sandbox on.
 */
export async function startShell({ dataDir, binary = shellBinary, args = [], env = {}, user = null }) {
  const cacheDir = await mkdtemp(path.join(tmpdir(), 'quorvane-shell-cache-'));
  if (user) await chown(cacheDir, user.uid, user.gid);
  let lastError = null;
  for (let attempt = 0; attempt < PORT_ATTEMPTS; attempt += 1) {
    const port = await freePort();
    try {
      return await startOnPort({ dataDir, binary, args, env, port, cacheDir, user });
    } catch (error) {
      lastError = error;
      if (!error.portTaken) break;
    }
  }
  await rm(cacheDir, { recursive: true, force: true });
  throw lastError;
}

async function startOnPort({ dataDir, binary, args, env, port, cacheDir, user }) {
  const uid = user ? user.uid : process.getuid?.();
  // Chromium's sandbox refuses root: only root runs without it, and another user's
  // process keeps it whatever this one's environment says.
  const inherited = { ...process.env };
  if (user) delete inherited.QTWEBENGINE_DISABLE_SANDBOX;
  const child = spawn(binary, args, {
    env: {
      ...inherited,
      QT_QPA_PLATFORM: 'offscreen',
      ...(uid === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QUORVANE_DATA_DIR: dataDir,
      XDG_CACHE_HOME: cacheDir,
      ...env,
    },
    ...(user ? { uid: user.uid, gid: user.gid } : {}),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let startTimer;
  const started = new Promise((resolve, reject) => {
    for (const stream of [child.stdout, child.stderr]) {
      createInterface({ input: stream }).on('line', (line) => {
        output.push(line);
        if (STARTED.test(line)) resolve();
        if (NOT_STARTED.test(line)) reject(Object.assign(new Error(`the shell's DevTools port ${port}: ${line}`), { portTaken: true }));
      });
    }
    child.once('error', reject);
    exited.then(({ code, signal }) => reject(new Error(`the shell exited early (code ${code}, signal ${signal}):\n${output.join('\n')}`)));
    startTimer = setTimeout(() => reject(new Error(`the shell opened no DevTools port in time:\n${output.join('\n')}`)), START_TIMEOUT_MS);
  }).finally(() => clearTimeout(startTimer));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
      await exited;
      clearTimeout(timer);
    }
  };
  let page;
  try {
    await started;
    const target = await findPageTarget(port, Date.now() + START_TIMEOUT_MS);
    page = await DevToolsPage.connect(target.webSocketDebuggerUrl);
  } catch (error) {
    child.kill('SIGKILL');
    await exited;
    throw error;
  }
  return {
    page,
    port,
    pid: child.pid,
    output,
    exited,
    async stop() {
      page.close();
      await stop();
      await rm(cacheDir, { recursive: true, force: true });
    },
  };
}
