import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { formatMessage } from './formatMessage';

function html(text: string): string {
  return render(<div>{formatMessage(text)}</div>).container.firstElementChild!.innerHTML;
}

function box(text: string): HTMLElement {
  return render(<div>{formatMessage(text)}</div>).container.firstElementChild as HTMLElement;
}

/**
 * The formatting rules written plainly with sticky regular expressions, tried
 * at every position (slow on long lines, fine as an oracle).
 */
function referenceLine(line: string): string {
  const esc = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const forms: Array<[RegExp, (m: RegExpExecArray) => string | null]> = [
    [/\*\*([^]+?)\*\*/y, (m) => `<strong>${esc(m[1]!)}</strong>`],
    [/`([^]+?)`/y, (m) => `<code>${esc(m[1]!)}</code>`],
    [/~~([^]+?)~~/y, (m) => `<del>${esc(m[1]!)}</del>`],
    [/\[([^\]]+)\]\((https?:\/\/[^)\s]+)\)/y, (m) => LINK(esc(m[2]!).replace(/"/g, '&quot;'), esc(m[1]!))],
  ];
  let out = '';
  let i = 0;
  outer: while (i < line.length) {
    for (const [re, make] of forms) {
      re.lastIndex = i;
      const m = re.exec(line);
      if (m) {
        out += make(m);
        i += m[0].length;
        continue outer;
      }
    }
    const url = /https?:\/\/[^\s<>)"]+/y;
    url.lastIndex = i;
    const u = url.exec(line);
    if (u) {
      const trimmed = u[0].replace(/[.,;:!?)]+$/, '');
      if (trimmed.length > (trimmed.startsWith('https') ? 8 : 7)) {
        out += LINK(esc(trimmed).replace(/"/g, '&quot;'), esc(trimmed));
        i += trimmed.length;
        continue;
      }
    }
    const italic = /\*([^]+?)\*/y;
    italic.lastIndex = i;
    const it = italic.exec(line);
    if (it) {
      out += `<em>${esc(it[1]!)}</em>`;
      i += it[0].length;
      continue;
    }
    out += esc(line[i]!);
    i += 1;
  }
  return out;
}

function referenceHtml(text: string): string {
  return text.split('\n').map(referenceLine).join('<br>');
}

const LINK = (href: string, label = href) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`;

describe('formatMessage', () => {
  it.each([
    ['plain text', 'just words', 'just words'],
    ['bold, italic, code, strike on one line', 'a **b** *i* `c` ~~s~~', 'a <strong>b</strong> <em>i</em> <code>c</code> <del>s</del>'],
    ['triple asterisks: bold starting with one asterisk, then a plain one', '***x***', '<strong>*x</strong>*'],
    ['no nesting inside bold', '**a *b* `c`**', '<strong>a *b* `c`</strong>'],
    ['shortest match', '**a** and **b**', '<strong>a</strong> and <strong>b</strong>'],
    ['marks with nothing inside are text', '** `` ~~~~', '** `` ~~~~'],
    ['four asterisks: italic of one asterisk, then one', '****', '<em>*</em>*'],
    ['a label cannot hold a closing bracket', '[]](https://a.b)', `[]](${LINK('https://a.b')})`],
    ['a bare URL loses the full stop after it', 'see https://example.com/a.', `see ${LINK('https://example.com/a')}.`],
    ['a bare URL stops at a quote or angle bracket', 'x http://a.b/c"d', `x ${LINK('http://a.b/c')}"d`],
    ['trailing punctuation run', 'go to https://a.b/?q=1!?).', `go to ${LINK('https://a.b/?q=1')}!?).`],
    ['a labelled link', 'read [the docs](https://a.b/docs) now', `read ${LINK('https://a.b/docs', 'the docs')} now`],
    ['only http and https become links', '[x](javascript:alert(1)) javascript:alert(1) ftp://a.b', '[x](javascript:alert(1)) javascript:alert(1) ftp://a.b'],
    ['a scheme alone is text', 'http:// and https://', 'http:// and https://'],
    ['line breaks are kept', 'one\n**two**', 'one<br><strong>two</strong>'],
    ['a code block drops the language word and its line break', 'before ```js\nlet a = 1;\n``` after', 'before <pre><code>let a = 1;\n</code></pre> after'],
    ['code blocks are not formatted inside', '```\n**no** https://a.b```', '<pre><code>**no** https://a.b</code></pre>'],
    ['an unclosed code block is not a block', '```js\n**b**', '<code>`</code>js<br><strong>b</strong>'],
  ])('%s', (_name, text, expected) => {
    expect(html(text)).toBe(expected);
  });

  it.each([
    ['<img src=x onerror="window.__ran=1">', '<img src=x onerror="window.__ran=1">'],
    ['<script>window.__ran=1</script>', '<script>window.__ran=1</script>'],
    ['[<img src=x onerror=alert(1)>](https://a.b)', '<img src=x onerror=alert(1)>'],
    ['**<b>x</b>** `<i>` https://a.b/<svg/onload=alert(1)>', '<b>x</b> <i> https://a.b/<svg/onload=alert(1)>'],
  ])('shows %s as text and builds no element from it', (text, shown) => {
    const el = box(text);
    expect(el.querySelector('img, script, svg, b, i, iframe')).toBeNull();
    expect(el.textContent).toBe(shown);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it.each([
    ['asterisks', '*'.repeat(5_000)],
    ['openers without closers', '**a '.repeat(1_250)],
    ['brackets', '[a]('.repeat(1_250)],
    ['schemes', 'http://'.repeat(714)],
    ['backticks and tildes', '`~~'.repeat(1_666)],
    ['alternating', '*`~['.repeat(1_250)],
    ['one closer at the end', '**a'.repeat(1_666) + '**'],
  ])('a hostile 5 000-character line of %s formats as the plain definition says', (_name, line) => {
    expect(html(line)).toBe(referenceHtml(line));
  });

  it('matches the plain definition on random lines', () => {
    let seed = 7;
    const random = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648;
    const pieces = ['*', '**', '`', '~~', '[', ']', '(', ')', 'http://', 'https://', 'a', ' ', '.', '!', '"', '<', '\n', 'é'];
    for (let round = 0; round < 300; round += 1) {
      let text = '';
      const length = 1 + Math.floor(random() * 30);
      for (let k = 0; k < length; k += 1) text += pieces[Math.floor(random() * pieces.length)];
      expect([text, html(text)]).toEqual([text, referenceHtml(text)]);
    }
  });

  it('is pure: the same text gives the same elements', () => {
    const text = 'a **b** https://x.y\n```c```';
    expect(html(text)).toBe(html(text));
  });
});
