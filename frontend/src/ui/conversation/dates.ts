/** Day separators and row times of the conversation views. */

const DAY_MS = 86_400_000;

function midnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** Calendar days from the day of `then` to the day of `now`, counted between local midnights. */
export function daysBetween(then: number, now: number): number {
  return Math.round((midnight(now) - midnight(then)) / DAY_MS);
}

export function sameDay(a: number, b: number): boolean {
  return midnight(a) === midnight(b);
}

/** "Today", "Yesterday", a weekday within the week, the month and day this year, else with the year. */
export function dayLabel(timestamp: number, now: number = Date.now(), locale?: string): string {
  const days = daysBetween(timestamp, now);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  const date = new Date(timestamp);
  if (days > 1 && days < 7) return date.toLocaleDateString(locale, { weekday: 'long' });
  if (date.getFullYear() === new Date(now).getFullYear()) {
    return date.toLocaleDateString(locale, { month: 'long', day: 'numeric' });
  }
  return date.toLocaleDateString(locale, { month: 'long', day: 'numeric', year: 'numeric' });
}

/** Two-digit hours and minutes in local time. */
export function timeLabel(timestamp: number): string {
  const d = new Date(timestamp);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/** Consecutive messages of one sender within this span are drawn as one group. */
export const GROUPING_SPAN_MS = 5 * 60_000;
