import { useState, type FormEvent } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import { readStored, removeStored, writeStored } from '../../services/storage';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { useChatApi } from '../chat/chatApi';
import { earthImageUrl } from '../globe/earthImage';
import { useStore } from '../hooks/useStore';
import { sameServer } from '../network/serverNodes';

const selectListVersion = (state: SessionState) => state.serverListVersion;

/**
 * "Discovery Nodes": the known-server list (default first), the preferred
 * server marked, "Reset to primary" to forget the learned servers and
 * "Clear preference" to forget the choice; and the globe's earth image
 * address, empty unless the user sets one.
 */
export function DiscoveryNodesSection() {
  const api = useChatApi();
  // Redrawn whenever the list or the preference changes.
  useStore(api.session, selectListVersion);
  const network = api.network;
  if (!network) return null;
  const servers = network.knownServers();
  const preferred = network.preferredServer();
  return (
    <section className="settings-section" aria-label="Discovery Nodes">
      <h3>Discovery Nodes</h3>
      <ul className="known-servers" aria-label="Known servers">
        {servers.map((url) => (
          <li key={url} data-testid="known-server" data-url={url}>
            <code className="wrap">{url}</code>
            {sameServer(url, preferred) && <span className="muted"> (preferred)</span>}
          </li>
        ))}
      </ul>
      <div className="button-row">
        {servers.length > 1 && (
          <button type="button" className="button" onClick={() => network.clearKnownServers()}>
            Reset to primary
          </button>
        )}
        {preferred !== null && (
          <button type="button" className="button" onClick={() => network.clearPreferredServer()}>
            Clear preference
          </button>
        )}
      </div>
      <EarthImageField />
    </section>
  );
}

/** The earth image address: an https address the globe loads in place of the bundled land, or empty. */
function EarthImageField() {
  const [value, setValue] = useState(() => readStored(STORAGE_KEYS.globeImageUrl) ?? '');
  const [note, setNote] = useState<string | null>(null);
  const save = (event: FormEvent) => {
    event.preventDefault();
    const text = value.trim();
    if (text === '') {
      removeStored(STORAGE_KEYS.globeImageUrl);
      setNote('The earth is drawn from bundled data');
      return;
    }
    const url = earthImageUrl(text);
    if (url === null) {
      setNote('Enter an https:// address');
      return;
    }
    writeStored(STORAGE_KEYS.globeImageUrl, url);
    setNote('Saved: the globe loads this image from the next time it is shown');
  };
  return (
    <form className="inline-form" onSubmit={save}>
      <input
        aria-label="Earth image address"
        placeholder="Earth image address (https://, optional)"
        value={value}
        onChange={(e) => setValue(e.target.value)}
      />
      <button type="submit" className="button">
        Save address
      </button>
      {note && <span className="muted">{note}</span>}
    </form>
  );
}
