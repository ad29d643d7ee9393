import { useEffect, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { errorText, invoke } from '../../services/commands';
import { DEFAULT_SERVER_URL } from '../../services/config';
import type { NetworkHealthCheck } from '../../messaging/network';
import { formatNetworkStatus } from './networkHealth';
import {
  confirmationHint,
  MAX_USERNAME_LENGTH,
  MIN_PASSWORD_LENGTH,
  passwordLengthHint,
  setupFormError,
} from './setupValidation';

type NetworkStatus = 'connecting' | 'offline' | { text: string };

const LANDING_POINTS = [
  'End-to-end encrypted messaging',
  'Direct peer-to-peer — no servers store your data',
  'Your username + password generate your cryptographic identity',
  'Same credentials = same identity on any device',
];

function useNetworkStatus(serverUrl: string, checkHealth: NetworkHealthCheck): NetworkStatus {
  const [status, setStatus] = useState<NetworkStatus>('connecting');
  useEffect(() => {
    let current = true;
    void checkHealth(serverUrl).then((health) => {
      if (current) setStatus(health ? { text: formatNetworkStatus(health) } : 'offline');
    });
    return () => {
      current = false;
    };
  }, [serverUrl, checkHealth]);
  return status;
}

function networkStatusText(status: NetworkStatus): string {
  if (status === 'connecting') return 'connecting...';
  if (status === 'offline') return 'offline';
  return status.text;
}

function Landing({ onEnter }: { onEnter: () => void }) {
  return (
    <section className="screen landing">
      <h1>quorvane</h1>
      <p className="tagline">Peer to peer comms system</p>
      <ul>
        {LANDING_POINTS.map((point) => (
          <li key={point}>{point}</li>
        ))}
      </ul>
      <button type="button" className="primary-button" onClick={onEnter} autoFocus>
        Enter
      </button>
    </section>
  );
}

export function SetupScreen({
  checkHealth,
  serverUrl = DEFAULT_SERVER_URL,
}: {
  /** How the screen learns the network's size (it makes no request itself). */
  checkHealth: NetworkHealthCheck;
  serverUrl?: string;
}) {
  const navigate = useNavigate();
  const networkStatus = useNetworkStatus(serverUrl, checkHealth);
  const [showForm, setShowForm] = useState(false);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const canSubmit =
    !busy &&
    username.trim().length > 0 &&
    password.length >= MIN_PASSWORD_LENGTH &&
    password === confirm;
  const lengthHint = passwordLengthHint(password);
  const matchHint = confirmationHint(password, confirm);

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    const problem = setupFormError(username, password, confirm);
    setError(problem);
    if (problem) return;
    const name = username.trim();
    setBusy(true);
    try {
      await invoke('setup_identity', { username: name, password, displayName: name });
      void navigate('/', { replace: true });
    } catch (reason) {
      setError(errorText(reason));
      setBusy(false);
    }
  }

  if (!showForm) return <Landing onEnter={() => setShowForm(true)} />;

  return (
    <section className="screen setup">
      <h1>quorvane</h1>
      <p className="network-status" data-testid="network-status">
        {networkStatusText(networkStatus)}
      </p>
      <form onSubmit={submit} noValidate>
        <label>
          Username
          <input
            name="username"
            autoComplete="username"
            maxLength={MAX_USERNAME_LENGTH}
            value={username}
            onChange={(e) => setUsername(e.target.value)}
            disabled={busy}
            autoFocus
          />
        </label>
        <label>
          Password (min 8 characters)
          <input
            name="password"
            type="password"
            autoComplete="new-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            disabled={busy}
            aria-describedby="password-hint"
          />
        </label>
        <FieldHint id="password-hint" text={lengthHint} />
        <label>
          Confirm password
          <input
            name="confirm"
            type="password"
            autoComplete="new-password"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
            disabled={busy}
            aria-describedby="confirm-hint"
            aria-invalid={matchHint !== null}
          />
        </label>
        <FieldHint id="confirm-hint" text={matchHint} />
        <button type="submit" className="primary-button" disabled={!canSubmit}>
          {busy ? 'Deriving identity...' : 'Create Identity'}
        </button>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
      </form>
      <p className="note">
        Your username and password derive your keypair. Remember them to recover your identity on
        any device.
      </p>
    </section>
  );
}

/**
 * The line under a field: always there, empty or not, so that a hint that
 * comes or goes never moves the fields below it.
 */
function FieldHint({ id, text }: { id: string; text: string | null }) {
  return (
    <p id={id} className="field-hint" data-testid={id} aria-live="polite">
      {text}
    </p>
  );
}
