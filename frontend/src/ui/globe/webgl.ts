let probed: boolean | null = null;

/**
 * Whether this page can draw WebGL, asked once of a throwaway canvas whose
 * context is released at once. Without it the globe's code is never loaded,
 * so a machine without WebGL shows the welcome panel alone and logs nothing.
 */
export function webglAvailable(): boolean {
  if (probed !== null) return probed;
  try {
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
    probed = gl !== null;
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
  } catch {
    probed = false;
  }
  return probed;
}
