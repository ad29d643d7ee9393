export const MAX_USERNAME_LENGTH = 50;
export const MIN_PASSWORD_LENGTH = 8;

/** The first problem with the form, checked in the order the user reads it; null when it may be sent. */
export function setupFormError(username: string, password: string, confirm: string): string | null {
  const name = username.trim();
  if (name.length === 0) return 'Username cannot be empty';
  if (name.length > MAX_USERNAME_LENGTH) return 'Username must be 50 characters or fewer';
  if (password.length < MIN_PASSWORD_LENGTH) return 'Password must be at least 8 characters';
  if (password !== confirm) return 'Passwords do not match';
  return null;
}

/**
 * Shown under the confirmation once it can no longer become the password:
 * it differs at a character typed, or is as long and still different.
 */
export function confirmationHint(password: string, confirm: string): string | null {
  if (confirm.length === 0 || confirm === password) return null;
  if (confirm.length < password.length && password.startsWith(confirm)) return null;
  return 'Passwords do not match';
}

/** Shown while a password has been started but is still too short. */
export function passwordLengthHint(password: string): string | null {
  if (password.length === 0 || password.length >= MIN_PASSWORD_LENGTH) return null;
  const missing = MIN_PASSWORD_LENGTH - password.length;
  return `Password must be at least 8 characters (${missing} more needed)`;
}
