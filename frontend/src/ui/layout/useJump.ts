import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';

/** Ctrl+K, or Cmd+K on Apple keyboards: with no other modifier. */
export function isJumpKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'k';
}

export interface JumpDeps {
  sidebarOpen: boolean;
  /** Opens or closes the sidebar for the jump only (the stored state stays). */
  setSidebarOpen(open: boolean): void;
  /** The main area: a conversation opened by the jump takes the focus there. */
  main: RefObject<HTMLElement | null>;
}

export interface Jump {
  /** Raised by each Ctrl+K while the box is open; null when it is closed. */
  seq: number | null;
  open(): void;
  end(chosen: boolean): void;
}

/**
 * The jump to a conversation by name: Ctrl+K anywhere opens the sidebar's
 * filter box (opening a folded sidebar for it); closing it folds such a
 * sidebar again. Escape gives the focus back to where it was; a chosen
 * conversation takes it in its composer.
 */
export function useJump({ sidebarOpen, setSidebarOpen, main }: JumpDeps): Jump {
  const [seq, setSeq] = useState<number | null>(null);
  const [focusMain, setFocusMain] = useState(0);
  const before = useRef<HTMLElement | null>(null);
  const openedSidebar = useRef(false);
  const state = useRef({ sidebarOpen, seq });
  state.current = { sidebarOpen, seq };

  const open = useCallback(() => {
    const { sidebarOpen: shown, seq: current } = state.current;
    if (current === null) {
      before.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      openedSidebar.current = !shown;
    }
    if (!shown) setSidebarOpen(true);
    setSeq((current ?? 0) + 1);
  }, [setSidebarOpen]);

  const end = useCallback(
    (chosen: boolean) => {
      setSeq(null);
      if (openedSidebar.current) setSidebarOpen(false);
      openedSidebar.current = false;
      if (chosen) setFocusMain((n) => n + 1);
      else if (before.current?.isConnected) before.current.focus();
      before.current = null;
    },
    [setSidebarOpen],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isJumpKey(e)) return;
      e.preventDefault();
      open();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  useEffect(() => {
    if (focusMain === 0) return;
    const area = main.current;
    const composer = area?.querySelector<HTMLElement>('.composer textarea');
    (composer ?? area)?.focus();
  }, [focusMain, main]);

  return { seq, open, end };
}
