import { useSyncExternalStore } from 'react';
import {
  dismissUpdate,
  getUpdateState,
  installPendingUpdate,
  subscribeToUpdates,
  updateBannerVisible,
} from '../services/updates';

export function UpdateBanner() {
  const state = useSyncExternalStore(subscribeToUpdates, getUpdateState);
  if (!updateBannerVisible(state)) return null;
  if (state.installing) return <div className="update-banner">Installing...</div>;
  return (
    <div className="update-banner">
      <span>{`v${state.version} available`}</span>
      <button type="button" onClick={() => void installPendingUpdate()}>
        Update
      </button>
      <button type="button" aria-label="Dismiss update notification" onClick={dismissUpdate}>
        ×
      </button>
    </div>
  );
}
