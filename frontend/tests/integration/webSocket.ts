/**
 * A browser-like WebSocket for Node. Node 20 has none, and the one of
 * Vitest's jsdom environment breaks there: jsdom replaces the global Event,
 * which undici (under jsdom's WebSocket) then refuses to dispatch. A jsdom
 * window of our own, inside the plain Node environment, leaves the globals
 * alone and gives the same WebSocket.
 */
import { JSDOM } from 'jsdom';
import type { DiscoverySocketConstructor } from '../../src/net/discovery/discoveryClient';

const page = new JSDOM('', { url: 'http://127.0.0.1/' });

export const BrowserWebSocket: DiscoverySocketConstructor = page.window.WebSocket;
