import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { log, peerTag, resetLogThreshold } from './logger';

function spyConsole() {
  return {
    debug: vi.spyOn(console, 'debug').mockImplementation(() => {}),
    info: vi.spyOn(console, 'log').mockImplementation(() => {}),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
  };
}

function writeOneOfEach() {
  log.tofu.debug('d');
  log.tofu.info('i');
  log.tofu.warn('w');
  log.tofu.error('e');
}

describe('logger', () => {
  beforeEach(() => {
    localStorage.clear();
    resetLogThreshold();
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [null, ['debug', 'info', 'warn', 'error']],
    ['debug', ['debug', 'info', 'warn', 'error']],
    ['info', ['info', 'warn', 'error']],
    ['warn', ['warn', 'error']],
    ['error', ['error']],
    ['verbose', []],
    ['WARN', []],
  ])('with the stored level %s writes %j', (stored, written) => {
    if (stored !== null) localStorage.setItem('quorvane:log-level', stored);
    const channels = spyConsole();
    writeOneOfEach();
    const used = Object.entries(channels)
      .filter(([, spy]) => spy.mock.calls.length > 0)
      .map(([level]) => level);
    expect(used).toEqual(written);
  });

  it('sends each level to its own console channel with the category tag first', () => {
    const channels = spyConsole();
    const error = new Error('boom');
    log['cr-sync'].debug('a', 1);
    log.discovery.info('b');
    log.auth.warn('c');
    log.db.error('failed to persist crash report:', error);
    expect(channels.debug).toHaveBeenCalledWith('[cr-sync]', 'a', 1);
    expect(channels.info).toHaveBeenCalledWith('[discovery]', 'b');
    expect(channels.warn).toHaveBeenCalledWith('[auth]', 'c');
    expect(channels.error).toHaveBeenCalledWith('[db]', 'failed to persist crash report:', error);
  });

  it('reads the threshold once per page load', () => {
    localStorage.setItem('quorvane:log-level', 'error');
    const channels = spyConsole();
    log.app.warn('first');
    localStorage.setItem('quorvane:log-level', 'debug');
    log.app.warn('second');
    expect(channels.warn).not.toHaveBeenCalled();
  });

  it('falls back to debug when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const channels = spyConsole();
    log.app.debug('still written');
    expect(channels.debug).toHaveBeenCalledWith('[app]', 'still written');
  });

  it('names a peer by the first 8 characters of its id', () => {
    expect(peerTag('0123456789abcdef'.repeat(4))).toBe('01234567...');
  });
});
