// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { healthUrlFor, isPrivateServerUrl, isValidServerUrl, normalizeServerUrl } from './serverUrl';

describe('normalizeServerUrl', () => {
  it.each([
    ['wss://Discovery.Example.COM:443/some/path?q=1#frag', 'wss://discovery.example.com'],
    ['wss://node.example.com:8443', 'wss://node.example.com:8443'],
    ['ws://node.example.com:80/', 'ws://node.example.com'],
    // 443 is only the default for wss; on ws it is kept, and 80 on wss too.
    ['ws://node.example.com:443', 'ws://node.example.com:443'],
    ['wss://node.example.com:80', 'wss://node.example.com:80'],
    ['wss://user:secret@node.example.com', 'wss://node.example.com'],
    ['ws://[2001:DB8::1]:9000/x', 'ws://[2001:db8::1]:9000'],
    ['wss://node.example.com', 'wss://node.example.com'],
  ])('%s -> %s', (input, expected) => {
    expect(normalizeServerUrl(input)).toBe(expected);
  });

  it.each([
    ['upper-case scheme', 'WSS://node.example.com'],
    ['http scheme', 'https://node.example.com'],
    ['no host', 'wss://'],
    ['spaces in host', 'wss://bad host.example'],
    ['bad port', 'wss://node.example.com:99999'],
    ['too long', 'wss://' + 'a'.repeat(247) + '.com'],
    ['not a string', 42],
    ['null', null],
  ])('refuses %s', (_label, input) => {
    expect(normalizeServerUrl(input)).toBeNull();
    expect(isValidServerUrl(input)).toBe(false);
  });

  it('accepts a URL of exactly 256 characters', () => {
    const url = 'wss://' + 'a'.repeat(246) + '.com';
    expect(url).toHaveLength(256);
    expect(isValidServerUrl(url)).toBe(true);
  });
});

describe('isPrivateServerUrl', () => {
  it.each([
    ['ws://localhost:9000', true],
    ['ws://LOCALHOST', true],
    ['ws://127.0.0.1:8080', true],
    ['ws://127.1.2.3', true],
    ['ws://[::1]:9000', true],
    ['ws://[0:0:0:0:0:0:0:1]', true],
    ['ws://[::ffff:192.168.1.1]', true],
    ['ws://[fd12:3456::1]', true],
    ['ws://[fe80::1]', true],
    ['wss://192.168.1.20', true],
    ['wss://10.0.0.5:443', true],
    ['wss://10.internal.example', true],
    ['wss://172.16.0.1', true],
    ['wss://172.31.255.255', true],
    ['wss://169.254.10.10', true],
    ['wss://0.0.0.0', true],
    ['wss://app.localhost', true],
    ['wss://172.15.0.1', false],
    ['wss://172.32.0.1', false],
    ['wss://192.169.0.1', false],
    ['wss://11.0.0.1', false],
    ['wss://[2001:db8::1]', false],
    ['wss://discovery.example.com', false],
    ['wss://localhost.example.com', false],
  ])('%s private: %s', (url, expected) => {
    expect(isPrivateServerUrl(url)).toBe(expected);
  });
});

describe('healthUrlFor', () => {
  it.each([
    ['wss://discovery.example.com', 'https://discovery.example.com/health'],
    ['ws://127.0.0.1:9000', 'http://127.0.0.1:9000/health'],
  ])('%s -> %s', (url, expected) => {
    expect(healthUrlFor(url)).toBe(expected);
  });
});
