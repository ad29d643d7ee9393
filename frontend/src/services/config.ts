/**
 * Build-time settings. The default discovery server comes from the build
 * (`VITE_QUORVANE_DEFAULT_SERVER`, fed from the CMake setting of the same name).
 */
const FALLBACK_DEFAULT_SERVER = 'ws://127.0.0.1:9090';

export const DEFAULT_SERVER_URL: string =
  import.meta.env.VITE_QUORVANE_DEFAULT_SERVER || FALLBACK_DEFAULT_SERVER;
