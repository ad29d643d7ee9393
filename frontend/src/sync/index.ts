export { createReplication, PUSH_DEBOUNCE_MS, type Replication, type ReplicationDeps } from './replication';
export { SyncProgress, syncingLine, groupedCount, SHOWN_FROM_MESSAGES } from './progress';
export type { SyncLinks } from './syncLinks';
