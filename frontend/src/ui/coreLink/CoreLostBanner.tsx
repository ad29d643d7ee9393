import { useSyncExternalStore } from 'react';
import { coreLink as appCoreLink, type CoreLink } from '../../services/coreLink';
import './coreLink.css';

const CORE_LOST_TEXT = 'The app lost its connection to its core. Restart the app.';

/**
 * One banner over every screen while native commands cannot reach the core
 * (not when a command answers with its own error); it goes away once calls
 * reach the core again.
 */
export function CoreLostBanner({ link = appCoreLink }: { link?: CoreLink }) {
  const lost = useSyncExternalStore(link.subscribe, link.getSnapshot);
  if (!lost) return null;
  return (
    <div className="core-lost-banner" role="alert" data-testid="core-lost">
      {CORE_LOST_TEXT}
    </div>
  );
}
