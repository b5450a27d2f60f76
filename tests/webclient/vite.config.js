import { defineConfig } from 'vite';

// Built once by the test into its build folder; served from there.
export default defineConfig({
  root: 'app',
  base: '/',
  logLevel: 'warn',
  build: { emptyOutDir: true, chunkSizeWarningLimit: 100000 },
});
