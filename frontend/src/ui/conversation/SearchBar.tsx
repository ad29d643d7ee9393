import { useEffect, useRef, useState } from 'react';
import { Icon } from '../common/Icon';
import type { SearchResult } from '../../messaging/messageStore';
import { errorText } from '../../services/commands';
import { log } from '../../services/logger';
import { timeLabel } from './dates';
import { highlightTerms, queryTerms, snippetText } from './searchHighlight';

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_LIMIT = 20;

/**
 * Search over all messages: asks 300 ms after the last key and shows up to 20
 * results, each with the name of its conversation and its snippet drawn as
 * text, the words searched for marked. Results of deleted messages (the index
 * still holds their text) are left out.
 */
export function SearchBar({
  search,
  onChoose,
  onClose,
  placeOf = () => null,
  isDeleted = () => false,
}: {
  search(query: string, limit: number): Promise<SearchResult[]>;
  onChoose(result: SearchResult): void;
  onClose(): void;
  /** The name of the conversation a result belongs to; null when it is not known. */
  placeOf?(messageId: string): string | null;
  isDeleted?(messageId: string): boolean;
}) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchResult[]>([]);
  const [searchedFor, setSearchedFor] = useState('');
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
          if (!current) return;
          setResults(found.slice(0, SEARCH_LIMIT).filter((r) => !isDeleted(r.messageId)));
          setSearchedFor(query);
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
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the deleted ids are read when the answer comes
  }, [query, search]);

  const terms = queryTerms(searchedFor);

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
            if (e.key !== 'Escape') return;
            // The search's own Escape: what else is open in the conversation stays.
            e.stopPropagation();
            onClose();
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
          {results.map((result) => {
            const place = placeOf(result.messageId);
            return (
              <li key={result.messageId}>
                <button type="button" className="search-result" data-testid="search-result" onClick={() => onChoose(result)}>
                  <span className="result-meta">
                    {place !== null && (
                      <>
                        <span className="result-place" data-testid="result-place" title="Conversation">
                          {place}
                        </span>
                        <span aria-hidden="true">›</span>
                      </>
                    )}
                    <span className="sender">{result.senderName || 'Unknown'}</span>
                    <span className="message-time">{timeLabel(result.timestamp)}</span>
                  </span>
                  <span className="result-snippet">{highlightTerms(snippetText(result.snippet), terms)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
