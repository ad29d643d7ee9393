import type { ReadableStore } from '../../services/eventStore';
import { useStore } from '../hooks/useStore';
import { syncingLine } from '../../sync';

const same = (count: number | null) => count;

/** While history comes in from another device of ours: how many messages so far. */
export function SyncStatusLine({ progress }: { progress: ReadableStore<number | null> }) {
  const count = useStore(progress, same);
  if (count === null) return null;
  return (
    <p className="sync-status" role="status" data-testid="sync-status">
      {syncingLine(count)}
    </p>
  );
}
