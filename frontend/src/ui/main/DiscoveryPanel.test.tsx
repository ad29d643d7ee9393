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
    expect(screen.getByTestId('peer-label').textContent).toBe('<img src=x onerror=alert(1)> (abc123)');
    expect(container.querySelector('img')).toBeNull();
  });

  it.each([
    [{ linked: true, presence: 'online', isBot: false }, 'peer online linked', false],
    [{ linked: true, presence: 'away', isBot: true }, 'peer 🤖 away linked', true],
    [{ linked: false, presence: 'offline', isBot: false }, 'peer offline not linked', false],
  ] as const)('shows %j as "%s"', (status, text, botMark) => {
    const peerId = `${'0'.repeat(58)}abc123`;
    render(<PeerList peers={[{ peerId, fingerprint: 'abc123', displayName: 'peer' }]} statusOf={() => status} />);
    const row = screen.getByTestId('peer');
    expect(row.textContent!.replace(' (abc123)', '')).toBe(text);
    expect(row.dataset.linked).toBe(String(status.linked));
    expect(row.dataset.presence).toBe(status.presence);
    expect(screen.queryByTestId('bot-mark') !== null).toBe(botMark);
  });

  it('says when no peer is online', () => {
    render(<PeerList peers={[]} />);
    expect(screen.getByText('No peers online')).toBeTruthy();
  });
});
