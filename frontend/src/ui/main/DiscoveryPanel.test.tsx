import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { INITIAL_SESSION_STATE, type SessionState } from '../../messaging/clientSession';
import { ConnectionStatus, PeerList } from './DiscoveryPanel';

const state = (patch: Partial<SessionState>): SessionState => ({ ...INITIAL_SESSION_STATE, ...patch });

describe('discovery panel', () => {
  afterEach(cleanup);

  it.each([
    [state({}), 'connecting', 'Connecting...'],
    [state({ connected: true, connectedServerUrl: 'wss://node.example:8443' }), 'connected', 'Connected to node.example:8443'],
    [
      state({ connected: false, reconnectAttempt: 3, connectedServerUrl: 'ws://127.0.0.1:9090' }),
      'reconnecting',
      'Disconnected, reconnecting (attempt #3)',
    ],
  ])('shows the connection of %j as %s', (given, phase, text) => {
    render(<ConnectionStatus state={given} />);
    const status = screen.getByRole('status');
    expect(status.dataset.phase).toBe(phase);
    expect(status.textContent).toBe(text);
  });

  it('lists announced peers by name and the end of their own id, as text', () => {
    const peerId = `${'0'.repeat(58)}abc123`;
    const { container } = render(
      <PeerList peers={[{ peerId, fingerprint: 'zzzzzz', displayName: '<img src=x onerror=alert(1)>' }]} />,
    );
    expect(screen.getByTestId('peer').textContent).toBe('<img src=x onerror=alert(1)> (abc123)');
    expect(container.querySelector('img')).toBeNull();
  });

  it('says when no peer is online', () => {
    render(<PeerList peers={[]} />);
    expect(screen.getByText('No peers online')).toBeTruthy();
  });
});
