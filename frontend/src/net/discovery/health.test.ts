// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { FetchLike } from '../deps';
import { checkNetworkHealth } from './health';
import { RecordingLog } from '../testing/fakes';

function fetchAnswering(ok: boolean, body: unknown) {
  return vi.fn<FetchLike>(async () => ({ ok, json: async () => body }));
}

describe('checkNetworkHealth', () => {
  it.each([
    [{ nodes: 3, peers: 17 }, { nodes: 3, peers: 17 }],
    [{}, { nodes: 1, peers: 0 }],
    [{ nodes: '3', peers: null }, { nodes: 1, peers: 0 }],
  ])('reads %j as %j from the default server', async (body, expected) => {
    const fetch = fetchAnswering(true, body);
    expect(await checkNetworkHealth('wss://main.example.net', fetch, new RecordingLog().discovery)).toEqual(expected);
    expect(fetch).toHaveBeenCalledWith('https://main.example.net/health');
  });

  it.each([
    ['an error status', fetchAnswering(false, { nodes: 1 })],
    ['a non-object answer', fetchAnswering(true, 'up')],
    ['a network failure', vi.fn<FetchLike>(async () => Promise.reject(new Error('refused')))],
  ])('reports offline on %s', async (_label, fetch) => {
    const log = new RecordingLog();
    expect(await checkNetworkHealth('ws://127.0.0.1:9', fetch, log.discovery)).toBeNull();
    expect(log.texts('discovery')[0]).toMatch(/^Health check failed/);
  });
});
