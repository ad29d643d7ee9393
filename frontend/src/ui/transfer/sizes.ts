/** A size as the transfer screens show it: B below 1 KB, else one decimal in KB, MB or GB. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

/** The label beside a progress bar. */
export function progressLabel(status: string, progress: number): string {
  const percent = `${Math.round(progress * 100)}%`;
  if (status === 'complete') return 'done';
  if (status === 'error') return 'error';
  if (status === 'interrupted') return `paused ${percent}`;
  return percent;
}
