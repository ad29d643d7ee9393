import { createElement, type ReactNode } from 'react';

/** A word of a search, as the full-text index matches it: the whole word, or any word it begins (`term*`). */
export interface SearchTerm {
  term: string;
  prefix: boolean;
}

/** Letters and digits: what the index's tokenizer keeps as words (everything else separates them). */
const WORD = /[\p{L}\p{N}]+/gu;
/** The index's operators, written in capitals; a query's other words are searched for. */
const OPERATORS = new Set(['AND', 'OR', 'NOT', 'NEAR']);
/** The index's own highlight markers around each match (the snippet's only markup). */
const MARKERS = /<\/?mark>/g;

/** Case and accents folded, as the index compares words. */
function fold(word: string): string {
  return word.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/** The words a query asks for, folded, once each. */
export function queryTerms(query: string): SearchTerm[] {
  const terms = new Map<string, SearchTerm>();
  for (const match of query.matchAll(WORD)) {
    const word = match[0];
    if (OPERATORS.has(word)) continue;
    const prefix = query[match.index + word.length] === '*';
    const term = fold(word);
    const key = `${term}${prefix ? '*' : ''}`;
    if (!terms.has(key)) terms.set(key, { term, prefix });
  }
  return [...terms.values()];
}

/**
 * The text of a search snippet: the index's highlight markers are taken out
 * and everything else is kept as written (a "<b>" someone typed stays text).
 */
export function snippetText(snippet: string): string {
  return snippet.replace(MARKERS, '');
}

function matches(word: string, terms: readonly SearchTerm[]): boolean {
  const folded = fold(word);
  return terms.some(({ term, prefix }) => (prefix ? folded.startsWith(term) : folded === term));
}

/**
 * `text` with the words of `terms` marked: strings and `<mark>` elements made
 * from the text alone, so nothing in it is ever read as markup.
 */
export function highlightTerms(text: string, terms: readonly SearchTerm[]): ReactNode[] {
  const out: ReactNode[] = [];
  let plainFrom = 0;
  if (terms.length > 0) {
    for (const match of text.matchAll(WORD)) {
      if (!matches(match[0], terms)) continue;
      if (match.index > plainFrom) out.push(text.slice(plainFrom, match.index));
      out.push(createElement('mark', { key: `m${out.length}` }, match[0]));
      plainFrom = match.index + match[0].length;
    }
  }
  if (plainFrom < text.length) out.push(text.slice(plainFrom));
  return out;
}
