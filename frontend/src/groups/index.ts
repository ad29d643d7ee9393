export { GroupStore, GROUP_KEY_HISTORY_SETTING, LEFT_GROUPS_SETTING, normalizeMembers } from './groupStore';
export type { Group, GroupSnapshot, GroupStoreDeps } from './groupStore';
export { createGroups } from './groups';
export type { GroupDeps, GroupInvite, Groups } from './groups';
