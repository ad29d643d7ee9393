import { useEffect, useRef, type PointerEvent } from 'react';
import type { NetworkTopology } from '../../messaging/network';
import { readStored } from '../../services/storage';
import { STORAGE_KEYS } from '../../services/storageKeys';
import { showingScene } from './globeHooks';
import { createGlobeScene, type GlobeScene } from './globeScene';
import { earthImageUrl } from './earthImage';
import './globe.css';

export interface GlobeCanvasProps {
  topology: NetworkTopology;
  localPeerId: string;
  connectedServerUrl: string | null;
  onOpenNode(url: string): void;
  onOpenPeer(peerId: string): void;
}

/** The globe itself: made once when shown, given each new map, taken down when hidden. */
export default function GlobeCanvas({ topology, localPeerId, connectedServerUrl, onOpenNode, onOpenPeer }: GlobeCanvasProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const sceneRef = useRef<GlobeScene | null>(null);
  const opens = useRef({ onOpenNode, onOpenPeer });
  useEffect(() => {
    opens.current = { onOpenNode, onOpenPeer };
  });

  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    const scene = createGlobeScene(
      host,
      {
        openNode: (url) => opens.current.onOpenNode(url),
        openPeer: (peerId) => opens.current.onOpenPeer(peerId),
        showTip: (text) => {
          const tip = tipRef.current;
          if (!tip) return;
          // Names and URLs come from peers and servers: text only.
          tip.textContent = text ?? '';
          tip.hidden = text === null;
        },
        firstFrame: () => performance.mark('globe-first-frame'),
      },
      { imageUrl: earthImageUrl(readStored(STORAGE_KEYS.globeImageUrl)) },
    );
    sceneRef.current = scene;
    showingScene(scene);
    const fit = () => scene.resize(host.clientWidth, host.clientHeight);
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(host);
    return () => {
      observer.disconnect();
      showingScene(null);
      sceneRef.current = null;
      scene.destroy();
    };
  }, []);

  useEffect(() => {
    sceneRef.current?.show(topology, { localPeerId, connectedServerUrl });
  }, [topology, localPeerId, connectedServerUrl]);

  const followPointer = (event: PointerEvent<HTMLDivElement>) => {
    const tip = tipRef.current;
    if (!tip) return;
    const box = event.currentTarget.getBoundingClientRect();
    tip.style.left = `${event.clientX - box.left + 12}px`;
    tip.style.top = `${event.clientY - box.top + 12}px`;
  };

  return (
    <div className="globe-view" data-testid="globe" onPointerMove={followPointer}>
      <div className="globe-canvas" ref={hostRef} />
      <div className="globe-tip" ref={tipRef} data-testid="globe-tip" role="tooltip" hidden />
    </div>
  );
}
