import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The default discovery server is a build setting (the CMake cache variable of
// the same name feeds this environment variable).
const defaultServer = process.env.VITE_QUORVANE_DEFAULT_SERVER || 'ws://127.0.0.1:9090';
// Optional image CDN host allowed for images and requests (e.g. the globe's earth texture).
const imageCdn = process.env.VITE_QUORVANE_IMAGE_CDN || '';

/** The discovery server's HTTP origin, which the set-up screen asks for its health. */
function healthOrigin(serverUrl: string): string {
  try {
    const url = new URL(serverUrl.replace(/^ws:/i, 'http:').replace(/^wss:/i, 'https:'));
    return url.origin;
  } catch {
    return '';
  }
}

function contentSecurityPolicy(): string {
  const extra = (...sources: string[]) => sources.filter(Boolean).join(' ');
  const directives = [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    `img-src ${extra("'self'", 'data:', 'blob:', imageCdn)}`,
    `connect-src ${extra("'self'", 'ws://localhost:*', 'ws://127.0.0.1:*', 'wss:', imageCdn, healthOrigin(defaultServer))}`,
    "font-src 'self' data:",
    "worker-src 'self' blob:",
  ];
  return directives.join('; ');
}

/** Writes the policy into the built page only: the development server needs inline scripts. */
function contentSecurityPolicyMeta(): Plugin {
  return {
    name: 'quorvane-csp',
    apply: 'build',
    transformIndexHtml: () => [
      {
        tag: 'meta',
        attrs: { 'http-equiv': 'Content-Security-Policy', content: contentSecurityPolicy() },
        injectTo: 'head-prepend',
      },
    ],
  };
}

export default defineConfig({
  plugins: [react(), contentSecurityPolicyMeta()],
  define: {
    'import.meta.env.VITE_QUORVANE_DEFAULT_SERVER': JSON.stringify(defaultServer),
  },
  server: { port: 1338, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
