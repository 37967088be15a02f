import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The server hands every path containing "/v1" to its API router, so no built file may have one.
function noApiLikePaths(): Plugin {
  return {
    name: 'no-api-like-paths',
    generateBundle(_options, bundle) {
      for (const name of Object.keys(bundle)) {
        if (('/' + name).includes('/v1')) this.error(`built file ${name} would be routed to the API ("/v1")`);
      }
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), noApiLikePaths()],
  build: {
    outDir: '../static',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 4000,
    reportCompressedSize: false,
  },
  worker: { format: 'es' },
  // The checks need no name lookup: a machine without /etc/hosts cannot resolve "localhost".
  server: { host: '127.0.0.1' },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
  },
} as any);
