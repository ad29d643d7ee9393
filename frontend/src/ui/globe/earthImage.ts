/**
 * The earth image address the user set, when it is one the globe may load:
 * an https address (a plain http one would also tell every network on the
 * way). Anything else counts as unset and the earth is drawn from bundled data.
 */
export function earthImageUrl(stored: string | null): string | null {
  if (stored === null) return null;
  const text = stored.trim();
  if (text === '' || text.length > 2048) return null;
  try {
    const url = new URL(text);
    return url.protocol === 'https:' && url.hostname !== '' ? url.href : null;
  } catch {
    return null;
  }
}
