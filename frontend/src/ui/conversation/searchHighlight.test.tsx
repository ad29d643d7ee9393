import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { highlightTerms, queryTerms, snippetText } from './searchHighlight';

/** The snippet of `snippet` for `query` as drawn: its HTML. */
function drawn(snippet: string, query: string): HTMLElement {
  return render(<div>{highlightTerms(snippetText(snippet), queryTerms(query))}</div>).container.firstElementChild as HTMLElement;
}

describe('search highlights', () => {
  it('marks the words asked for in the text, folded for case and accents, whole words unless a prefix is asked', () => {
    expect(drawn('...the <mark>Quick</mark> brown fox, quickly <mark>Café</mark>...', 'quick cafe').innerHTML).toBe(
      '...the <mark>Quick</mark> brown fox, quickly <mark>Café</mark>...',
    );
    expect(drawn('quick quickly quicksand', 'quick*').innerHTML).toBe('<mark>quick</mark> <mark>quickly</mark> <mark>quicksand</mark>');
    expect(drawn('red AND blue or not green', 'red AND blue NOT "green"').innerHTML).toBe(
      '<mark>red</mark> AND <mark>blue</mark> or not <mark>green</mark>',
    );
  });

  it.each([
    ['tags someone typed stay text', 'see <b>bold</b> <img src=x onerror=alert(1)>', 'bold', 'see <b>bold</b> <img src=x onerror=alert(1)>'],
    ['a typed script stays text', '<script>x()</script>', 'x', '<script>x()</script>'],
    ['angle brackets stay text', '1 < 2 and 3 > 2', 'and', '1 < 2 and 3 > 2'],
    ['escaped markers stay text', '&lt;mark&gt;', 'mark', '&lt;mark&gt;'],
    ['a long run of unclosed brackets stays text', '<a'.repeat(2_500), 'zzz', '<a'.repeat(2_500)],
  ])('%s', (_label, snippet, query, text) => {
    const el = drawn(snippet, query);
    expect(el.querySelector('img, script, b')).toBeNull();
    expect(el.textContent).toBe(text);
  });

  it('takes out only the index\'s own markers and marks by the query, not by them', () => {
    // A marker in the index's text marks nothing by itself: only the words asked for are marked.
    const el = drawn('<mark>one</mark> two <mark>three</mark>', 'two');
    expect([...el.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['two']);
    expect(el.textContent).toBe('one two three');
  });

  it('a query of operators or punctuation only marks nothing', () => {
    expect(queryTerms('AND OR "" * ()')).toEqual([]);
    expect(drawn('and or', 'AND OR').querySelectorAll('mark')).toHaveLength(0);
  });
});
