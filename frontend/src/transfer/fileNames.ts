/**
 * The name a received file is saved under. Only the last part of the offered
 * name counts; ".." becomes "_"; control and bidirectional-override
 * characters go (a name could otherwise show "gpj.exe" as "exe.jpg"), as do
 * leading dots (no hidden files) and trailing dots and spaces; the result is
 * at most 255 UTF-8 bytes, shortened in its stem so the extension stays.
 */

const MAX_NAME_BYTES = 255;
// C0 and C1 controls, DEL, and the bidirectional marks, embeddings, overrides and isolates.
// eslint-disable-next-line no-control-regex
const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\ufeff]/gu;

const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;

function shorten(name: string): string {
  if (bytes(name) <= MAX_NAME_BYTES) return name;
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 && bytes(name.slice(dot)) <= 32 ? name.slice(dot) : '';
  const chars = Array.from(extension ? name.slice(0, dot) : name);
  while (chars.length > 0 && bytes(chars.join('') + extension) > MAX_NAME_BYTES) chars.pop();
  return chars.join('').replace(/[. ]+$/u, '') + extension;
}

export function safeFileName(offered: string | undefined, fallback: string): string {
  const raw = offered ?? fallback;
  const last = raw.split(/[/\\]/u).pop() ?? '';
  const cleaned = last
    .replace(UNSAFE, '')
    .replaceAll('..', '_')
    .replace(/^[.\s]+/u, '')
    .replace(/[.\s]+$/u, '');
  const name = shorten(cleaned);
  return name === '' ? 'download' : name;
}

/** The lower-cased extension after the last dot, or ''. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

const IMAGE_TYPES: Readonly<Record<string, string>> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
};

/** The image type of a name by its extension, or null when it is not an image we preview. */
export function imageTypeOf(name: string): string | null {
  return IMAGE_TYPES[extensionOf(name)] ?? null;
}

/** The last part of a path. */
export function baseName(path: string): string {
  return path.split(/[/\\]/u).pop() ?? path;
}
