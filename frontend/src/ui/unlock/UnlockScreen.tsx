import { useEffect, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { errorText, invoke } from '../../services/commands';
import { log } from '../../services/logger';
import { MAX_USERNAME_LENGTH } from '../setup/setupValidation';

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

export function UnlockScreen({ migration }: { migration: boolean }) {
  const navigate = useNavigate();
  const askUsername = useAskUsername();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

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
    }
  }

  return (
    <section className="screen unlock">
      <h1>quorvane</h1>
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
            />
          </label>
        )}
        <label>
          Password
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            disabled={busy}
            autoFocus
          />
        </label>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" disabled={busy}>
          {buttonText(migration, busy)}
        </button>
      </form>
    </section>
  );
}
