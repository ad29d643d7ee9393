import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { errorText, invoke } from '../../services/commands';
import { log } from '../../services/logger';
import { MAX_USERNAME_LENGTH } from '../setup/setupValidation';
import { rememberedIdentity, type RememberedIdentity } from './rememberedIdentity';

function introText(migration: boolean, askUsername: boolean): string {
  if (migration) {
    return "Set a password to encrypt your identity key. You'll need this password each time you launch.";
  }
  if (askUsername) {
    return 'Enter your username and password. Same credentials on any device = same identity.';
  }
  return 'Enter your password to unlock your identity.';
}

function buttonText(migration: boolean, busy: boolean): string {
  if (migration) return busy ? 'Encrypting...' : 'Encrypt & Unlock';
  return busy ? 'Unlocking...' : 'Unlock';
}

/** Whether the user name must be typed: only when none is stored. Null while asking. */
function useAskUsername(): boolean | null {
  const [askUsername, setAskUsername] = useState<boolean | null>(null);
  useEffect(() => {
    let current = true;
    invoke('has_stored_username').then(
      (stored) => current && setAskUsername(!stored),
      (reason) => {
        // Asking for the name too still unlocks: the typed name is the one derived from.
        log.app.warn('has_stored_username failed:', errorText(reason));
        if (current) setAskUsername(true);
      },
    );
    return () => {
      current = false;
    };
  }, []);
  return askUsername;
}

/** Which identity this unlocks: its name and short id, as last unlocked here. */
function IdentityLine({ identity }: { identity: RememberedIdentity }) {
  return (
    <p className="unlock-identity" data-testid="unlock-identity">
      {identity.name !== null && <span className="unlock-name">{identity.name}</span>}
      {identity.name !== null && <span className="muted"> · </span>}
      <span className="unlock-short-id">{identity.shortId}</span>
    </p>
  );
}

export function UnlockScreen({ migration }: { migration: boolean }) {
  const navigate = useNavigate();
  const askUsername = useAskUsername();
  const [identity] = useState(rememberedIdentity);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const passwordField = useRef<HTMLInputElement>(null);
  /** Counts refused unlocks; each one puts the focus back in the password field. */
  const [refusals, setRefusals] = useState(0);

  // The field was disabled while waiting, which took the focus away: a refused
  // password puts it back, with the text selected for typing again.
  useEffect(() => {
    if (refusals === 0) return;
    passwordField.current?.focus();
    passwordField.current?.select();
  }, [refusals]);

  if (askUsername === null) return null;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    const name = username.trim();
    if (askUsername && name.length === 0) return setError('Username cannot be empty');
    if (password.length === 0) return setError('Password cannot be empty');
    setError(null);
    setBusy(true);
    try {
      await invoke(migration ? 'migrate_identity' : 'unlock_identity', {
        password,
        username: askUsername ? name : null,
      });
      void navigate('/', { replace: true });
    } catch (reason) {
      // The command's own text is only logged: the screen never says which part was wrong.
      log.app.error('unlock failed', errorText(reason));
      setError(askUsername ? 'Wrong username or password' : 'Wrong password');
      setBusy(false);
      setRefusals((n) => n + 1);
    }
  }

  return (
    <section className="screen unlock">
      <h1>quorvane</h1>
      {identity && <IdentityLine identity={identity} />}
      <p>{introText(migration, askUsername)}</p>
      <form onSubmit={submit} noValidate>
        {askUsername && (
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
        )}
        <label>
          Password
          <input
            ref={passwordField}
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            disabled={busy}
            autoFocus={!askUsername}
          />
        </label>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="primary-button" disabled={busy}>
          {buttonText(migration, busy)}
        </button>
      </form>
    </section>
  );
}
