import { createElement, type ReactNode } from 'react';

/**
 * Message text to React elements. Nothing here produces HTML from the text:
 * every piece reaches the page as a text node or as an element we build, and
 * links are made only from http and https URLs.
 *
 * Rules: code blocks between triple backticks first (a language word and the
 * line break after it are dropped); the rest line by line, scanning left to
 * right for the first of bold (**x**), inline code (`x`), strike-through
 * (~~x~~), a labelled link ([label](http…)), a bare URL, italic (*x*) at each
 * position; inner texts are the shortest of at least one character; nothing
 * nests. Every lookup of a closing mark is a table read, so a line is
 * scanned in time proportional to its length whatever it holds.
 */

const LINK_REL = 'noopener noreferrer';
const TRAILING_URL_PUNCTUATION = new Set(['.', ',', ';', ':', '!', '?', ')']);
const URL_STOPS = new Set(['<', '>', ')', '"']);

const WHITE_SPACE = /\s/;

/** White space as regular expressions see it (ASCII checked first, the rest by the pattern). */
function isSpace(ch: string | undefined): boolean {
  if (ch === undefined) return false;
  const c = ch.charCodeAt(0);
  if (c < 128) return c === 32 || (c >= 9 && c <= 13);
  return WHITE_SPACE.test(ch);
}

/** next[i] = the first position ≥ i where `at(j)` holds, or n when none. */
function nextTable(n: number, at: (j: number) => boolean): Int32Array {
  const next = new Int32Array(n + 3).fill(n);
  for (let j = n - 1; j >= 0; j -= 1) next[j] = at(j) ? j : next[j + 1]!;
  return next;
}

function link(key: string, href: string, label: string): ReactNode {
  return createElement('a', { key, href, target: '_blank', rel: LINK_REL }, label);
}

function schemeLength(line: string, i: number): number {
  if (line.startsWith('https://', i)) return 8;
  if (line.startsWith('http://', i)) return 7;
  return 0;
}

/** A character or scheme that can start a mark or a link; a line without one is plain text. */
const MAY_HOLD_MARKUP = /[*`~[]|https?:\/\//;

/** One line outside code blocks. */
function formatLine(line: string, keyPrefix: string): ReactNode[] {
  const n = line.length;
  const out: ReactNode[] = [];
  if (n === 0) return out;
  // Most lines are plain: one pass of the pattern instead of building the scan tables.
  if (!MAY_HOLD_MARKUP.test(line)) return [line];
  const nextDoubleStar = nextTable(n, (j) => line[j] === '*' && line[j + 1] === '*');
  const nextStar = nextTable(n, (j) => line[j] === '*');
  const nextTick = nextTable(n, (j) => line[j] === '`');
  const nextDoubleTilde = nextTable(n, (j) => line[j] === '~' && line[j + 1] === '~');
  const nextBracket = nextTable(n, (j) => line[j] === ']');
  const nextParen = nextTable(n, (j) => line[j] === ')');
  const nextSpace = nextTable(n, (j) => isSpace(line[j]));
  const nextUrlStop = nextTable(n, (j) => isSpace(line[j]) || URL_STOPS.has(line[j]!));
  const at = (table: Int32Array, j: number) => (j >= n ? n : table[j]!);

  let plainFrom = 0;
  let i = 0;
  const emit = (end: number, node: ReactNode) => {
    if (plainFrom < i) out.push(line.slice(plainFrom, i));
    out.push(node);
    i = end;
    plainFrom = end;
  };
  const key = () => `${keyPrefix}.${out.length}`;

  while (i < n) {
    const ch = line[i];
    if (ch === '*' && line[i + 1] === '*') {
      const close = at(nextDoubleStar, i + 3);
      if (close < n) {
        emit(close + 2, createElement('strong', { key: key() }, line.slice(i + 2, close)));
        continue;
      }
    }
    if (ch === '`') {
      const close = at(nextTick, i + 2);
      if (close < n) {
        emit(close + 1, createElement('code', { key: key() }, line.slice(i + 1, close)));
        continue;
      }
    }
    if (ch === '~' && line[i + 1] === '~') {
      const close = at(nextDoubleTilde, i + 3);
      if (close < n) {
        emit(close + 2, createElement('del', { key: key() }, line.slice(i + 2, close)));
        continue;
      }
    }
    if (ch === '[') {
      const labelEnd = at(nextBracket, i + 1);
      const urlStart = labelEnd + 2;
      if (labelEnd > i + 1 && labelEnd < n && line[labelEnd + 1] === '(') {
        const scheme = schemeLength(line, urlStart);
        const urlEnd = at(nextParen, urlStart);
        if (scheme > 0 && urlEnd < n && urlEnd > urlStart + scheme && at(nextSpace, urlStart) >= urlEnd) {
          emit(urlEnd + 1, link(key(), line.slice(urlStart, urlEnd), line.slice(i + 1, labelEnd)));
          continue;
        }
      }
    }
    const scheme = schemeLength(line, i);
    if (scheme > 0) {
      let end = at(nextUrlStop, i);
      while (end > i + scheme && TRAILING_URL_PUNCTUATION.has(line[end - 1]!)) end -= 1;
      if (end > i + scheme) {
        const url = line.slice(i, end);
        emit(end, link(key(), url, url));
        continue;
      }
    }
    if (ch === '*') {
      const close = at(nextStar, i + 2);
      if (close < n) {
        emit(close + 1, createElement('em', { key: key() }, line.slice(i + 1, close)));
        continue;
      }
    }
    i += 1;
  }
  if (plainFrom < n) out.push(line.slice(plainFrom));
  return out;
}

/** Text outside code blocks: lines formatted one by one, line breaks kept. */
function formatText(text: string, keyPrefix: string, out: ReactNode[]): void {
  const lines = text.split('\n');
  lines.forEach((line, index) => {
    if (index > 0) out.push(createElement('br', { key: `${keyPrefix}.br${index}` }));
    out.push(...formatLine(line, `${keyPrefix}.${index}`));
  });
}

/** The inside of a code block without a leading language word and its line break. */
function codeBlockContent(inside: string): string {
  let j = 0;
  while (j < inside.length && /[\w+#.-]/.test(inside[j]!)) j += 1;
  if (inside[j] === '\n') return inside.slice(j + 1);
  if (inside.startsWith('\r\n', j)) return inside.slice(j + 2);
  return inside;
}

/** Formats a message body into React elements. Pure: the same text gives the same elements. */
export function formatMessage(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let from = 0;
  let block = 0;
  while (from <= text.length) {
    const open = text.indexOf('```', from);
    const close = open < 0 ? -1 : text.indexOf('```', open + 3);
    if (open < 0 || close < 0) {
      if (from < text.length) formatText(text.slice(from), `t${block}`, out);
      break;
    }
    if (open > from) formatText(text.slice(from, open), `t${block}`, out);
    out.push(
      createElement('pre', { key: `c${block}` }, createElement('code', null, codeBlockContent(text.slice(open + 3, close)))),
    );
    block += 1;
    from = close + 3;
  }
  return out;
}
