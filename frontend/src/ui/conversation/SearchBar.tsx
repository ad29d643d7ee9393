import { useEffect, useRef, useState } from 'react';
import { Icon } from '../common/Icon';
import type { SearchResult } from '../../messaging/messageStore';
import { errorText } from '../../services/commands';
import { log } from '../../services/logger';
import { timeLabel } from './dates';
import { renderSnippet } from './formatMessage';

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_LIMIT = 20;

/**
 * Search over all messages: asks 300 ms after the last key, shows up to 20
 * results whose snippets keep only their highlights as markup.
 */
export function SearchBar({
  search,
  onChoose,
  onClose,
}: {
  search(query: string, limit: number): Promise<SearchResult[]>;
  onChoose(result: SearchResult): void;
  onClose(): void;
}) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [searched, setSearched] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => input.current?.focus(), []);

  useEffect(() => {
    if (query.trim() === '') {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- clearing the query drops the results of the last search
      setResults([]);
      setSearched(false);
      setSearching(false);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      setSearching(true);
      search(query, SEARCH_LIMIT)
        .then((found) => {
          if (current) setResults(found.slice(0, SEARCH_LIMIT));
        })
        .catch((reason: unknown) => {
          log.db.warn('search failed:', errorText(reason));
          if (current) setResults([]);
        })
        .finally(() => {
          if (!current) return;
          setSearching(false);
          setSearched(true);
        });
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [query, search]);

  return (
    <div className="search-bar" role="search">
      <div className="search-field">
        <input
          ref={input}
          type="search"
          placeholder="Search all messages..."
          aria-label="Search all messages..."
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') onClose();
          }}
        />
        <button type="button" className="icon-button" aria-label="Close search" title="Close search" onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      {searching && <p className="search-note">searching...</p>}
      {!searching && searched && results.length === 0 && query.trim() !== '' && <p className="search-note">No results found</p>}
      {results.length > 0 && (
        <ul className="search-results">
          {results.map((result) => (
            <li key={result.messageId}>
              <button type="button" className="search-result" data-testid="search-result" onClick={() => onChoose(result)}>
                <span className="result-meta">
                  <span className="sender">{result.senderName || 'Unknown'}</span>
                  <span className="message-time">{timeLabel(result.timestamp)}</span>
                </span>
                <span className="result-snippet">{renderSnippet(result.snippet)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
