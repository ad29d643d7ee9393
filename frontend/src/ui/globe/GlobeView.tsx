import { Component, lazy, Suspense, useSyncExternalStore, type ReactNode } from 'react';
import type { SessionState } from '../../messaging/clientSession';
import { errorText } from '../../services/commands';
import { log } from '../../services/logger';
import { useChatApi } from '../chat/chatApi';
import { shallowEqual, useStore } from '../hooks/useStore';
import { installGlobeTestHooks, testTopology } from './globeHooks';
import { webglAvailable } from './webgl';

// The renderer and the land data are a chunk of their own, fetched the first time a globe is shown.
const GlobeCanvas = lazy(() => {
  performance.mark('globe-load');
  return import('./GlobeCanvas');
});

const selectView = (state: SessionState) => ({
  topology: state.topology,
  localPeerId: state.identity?.public_key ?? null,
  connectedServerUrl: state.connectedServerUrl,
});

/** A globe that fails to load or draw leaves the welcome panel as it is. */
class GlobeBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    log.app.warn('globe unavailable:', errorText(error));
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export interface GlobeViewProps {
  onOpenNode(url: string): void;
  onOpenPeer(peerId: string): void;
}

/**
 * The network map on a globe behind the welcome panel, once there is a map
 * and an identity, on a page that can draw WebGL; otherwise nothing.
 */
export function GlobeView({ onOpenNode, onOpenPeer }: GlobeViewProps) {
  installGlobeTestHooks();
  const api = useChatApi();
  const view = useStore(api.session, selectView, shallowEqual);
  const given = useSyncExternalStore(testTopology.subscribe, testTopology.getSnapshot);
  const topology = given ?? view.topology;
  if (topology === null || view.localPeerId === null || !webglAvailable()) return null;
  return (
    <GlobeBoundary>
      <Suspense fallback={null}>
        <GlobeCanvas
          topology={topology}
          localPeerId={view.localPeerId}
          connectedServerUrl={view.connectedServerUrl}
          onOpenNode={onOpenNode}
          onOpenPeer={onOpenPeer}
        />
      </Suspense>
    </GlobeBoundary>
  );
}
