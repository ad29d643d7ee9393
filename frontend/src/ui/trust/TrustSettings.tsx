import { useEffect, useRef, useState, type FormEvent } from 'react';
import { errorText } from '../../services/commands';
import { useChatApi } from '../chat/chatApi';

/** Delay between a rotation's notice going out and the reload that starts the new identity. */
export const ROTATION_RELOAD_MS = 200;

export interface RotationForm {
  currentPassword: string;
  newUsername: string;
  newPassword: string;
  confirm: string;
}

/** The first problem of the rotation form, in the order the screen checks, or null. */
export function rotationFormError(form: RotationForm): string | null {
  if (form.currentPassword === '') return 'Current password is required';
  if (form.newUsername.trim() === '') return 'New username is required';
  if (form.newPassword.length < 8) return 'New password must be at least 8 characters';
  if (form.newPassword !== form.confirm) return 'Passwords do not match';
  return null;
}

const EMPTY_FORM: RotationForm = { currentPassword: '', newUsername: '', newPassword: '', confirm: '' };

/**
 * "Rotate Identity": a new keypair from a new user name and password; the
 * linked peers get the notice signed by the old key, then the front end
 * reloads as the new identity.
 */
export function RotateIdentitySection() {
  const api = useChatApi();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<RotationForm>(EMPTY_FORM);
  const [error, setError] = useState<string | null>(null);
  const [rotating, setRotating] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const trust = api.trust;
  if (!trust) return null;

  const field = (key: keyof RotationForm) => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value })),
  });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const problem = rotationFormError(form);
    setError(problem);
    if (problem) return;
    setRotating(true);
    trust
      .rotateIdentity(form.currentPassword, form.newUsername.trim(), form.newPassword)
      .then(() => {
        timer.current = setTimeout(() => api.reload(), ROTATION_RELOAD_MS);
      })
      .catch((reason: unknown) => {
        setError(errorText(reason));
        setRotating(false);
      });
  };

  return (
    <section className="settings-section" aria-label="Rotate Identity">
      <h3>Rotate Identity</h3>
      <p className="muted">Generate a new keypair for a compromised device. Connected peers will be notified of the rotation.</p>
      {open ? (
        <form className="stacked-form" onSubmit={submit}>
          <input type="password" aria-label="Current password" placeholder="Current password" autoComplete="current-password" {...field('currentPassword')} />
          <input aria-label="New username" placeholder="New username" maxLength={50} autoComplete="off" {...field('newUsername')} />
          <input
            type="password"
            aria-label="New password (min 8 characters)"
            placeholder="New password (min 8 characters)"
            autoComplete="new-password"
            {...field('newPassword')}
          />
          <input type="password" aria-label="Confirm new password" placeholder="Confirm new password" autoComplete="new-password" {...field('confirm')} />
          {error && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
          <div className="button-row">
            <button type="submit" className="button danger" disabled={rotating}>
              {rotating ? 'Rotating...' : 'Confirm rotation'}
            </button>
            <button
              type="button"
              className="button"
              disabled={rotating}
              onClick={() => {
                setOpen(false);
                setForm(EMPTY_FORM);
                setError(null);
              }}
            >
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <button type="button" className="button" onClick={() => setOpen(true)}>
          Rotate keypair
        </button>
      )}
    </section>
  );
}

/** "Clear Known Keys" in the danger zone: every pinned peer key goes; peers are pinned again on their next exchange. */
export function ClearKnownKeys() {
  const api = useChatApi();
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const trust = api.trust;
  if (!trust) return null;
  const clear = () => {
    setConfirming(false);
    setError(null);
    trust.clearKnownKeys().then(
      () => setDone(true),
      (reason: unknown) => setError(errorText(reason)),
    );
  };
  return (
    <div className="danger-item">
      <h4>Clear Known Keys</h4>
      {confirming ? (
        <div className="confirm-box">
          <p>Remove all TOFU-pinned peer keys. Keys will be re-pinned on next connection.</p>
          <div className="button-row">
            <button type="button" className="button danger" onClick={clear}>
              Confirm
            </button>
            <button type="button" className="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <button
          type="button"
          className="button danger"
          onClick={() => {
            setDone(false);
            setConfirming(true);
          }}
        >
          Delete all known keys
        </button>
      )}
      {done && <span className="ok-note"> Known keys cleared</span>}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
