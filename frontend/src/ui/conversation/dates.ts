/** Day separators and row times of the conversation views. */

const DAY_MS = 86_400_000;
/** The largest distance from the epoch a date can have (ECMAScript's time range). */
const MAX_TIME_MS = 8_640_000_000_000_000;

/** Shown in place of the time of a row whose timestamp is no date. */
export const NO_TIME = '--:--';
/** Shown in place of the day of a row whose timestamp is no date. */
export const NO_DAY = 'Unknown date';

/** Whether a stored timestamp names a date at all (a peer may have sent anything that is a number). */
export function isValidTime(ms: unknown): ms is number {
  return typeof ms === 'number' && Number.isFinite(ms) && Math.abs(ms) <= MAX_TIME_MS;
}

function midnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** Calendar days from the day of `then` to the day of `now`, counted between local midnights. */
export function daysBetween(then: number, now: number): number {
  return Math.round((midnight(now) - midnight(then)) / DAY_MS);
}

/** Two timestamps of the same local day; two that are no dates count as one day, so one separator stands for them. */
export function sameDay(a: number, b: number): boolean {
  const validA = isValidTime(a);
  if (validA !== isValidTime(b)) return false;
  return !validA || midnight(a) === midnight(b);
}

/** "Today", "Yesterday", a weekday within the week, the month and day this year, else with the year. */
export function dayLabel(timestamp: number, now: number = Date.now(), locale?: string): string {
  if (!isValidTime(timestamp)) return NO_DAY;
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
  if (!isValidTime(timestamp)) return NO_TIME;
  const d = new Date(timestamp);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/** The machine-readable form of a time for `<time dateTime>`; undefined when it is no date. */
export function isoTime(timestamp: number): string | undefined {
  return isValidTime(timestamp) ? new Date(timestamp).toISOString() : undefined;
}

/** The hover text of "(edited)": with the edit's time when it is a date. */
export function editedTitle(editedAt: number | undefined): string {
  return isValidTime(editedAt) && editedAt > 0 ? `Edited ${new Date(editedAt).toLocaleString()}` : 'Edited';
}

/** Consecutive messages of one sender within this span are drawn as one group. */
export const GROUPING_SPAN_MS = 5 * 60_000;
