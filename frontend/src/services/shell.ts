/**
 * What the desktop shell injects into the page before our scripts run.
 * Everything here is optional: in browser mode (behind the loopback bridge)
 * none of it exists and callers fall back or report the feature unavailable.
 */

export interface ShellUpdate {
  version: string;
  notes?: string;
  date?: string;
}

export interface ShellOpenFilesOptions {
  multiple: boolean;
  directory?: boolean;
  title?: string;
}

export interface QuorvaneShell {
  notify?(title: string, body: string): void | Promise<void>;
  openFiles?(options: ShellOpenFilesOptions): Promise<string[]>;
  restart?(): void | Promise<void>;
  checkUpdate?(): Promise<ShellUpdate | null>;
  downloadAndInstall?(onProgress: (progress: unknown) => void): Promise<void>;
}

/** The shell's command entry point: resolves with `{"ok": VALUE}` or `{"err": "TEXT"}` as JSON text. */
export type ShellInvoke = (name: string, argsJson: string) => Promise<string>;

declare global {
  interface Window {
    __quorvaneInvoke?: ShellInvoke;
    __quorvaneShell?: QuorvaneShell;
  }
}

export function getShell(): QuorvaneShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__quorvaneShell;
}
