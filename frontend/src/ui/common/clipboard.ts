import { useEffect, useRef, useState } from 'react';

/** Copies a text: the clipboard, or a hidden text field and the copy command when the clipboard is refused. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Refused or missing: fall back below.
  }
  const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.appendChild(field);
  field.focus();
  field.select();
  try {
    document.execCommand('copy');
  } finally {
    field.remove();
    previous?.focus();
  }
}

export const CONFIRMATION_MS = 2_000;

/** A flag raised by `flash()` and lowered 2 s later (copied and saved confirmations). */
export function useFlash(ms: number = CONFIRMATION_MS): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const flash = () => {
    if (timer.current) clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), ms);
  };
  return [on, flash];
}
