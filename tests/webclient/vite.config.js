import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// Built once by the test into its own folder and served from there.
export default defineConfig({
  root: 'app',
  base: '/',
  logLevel: 'warn',
  plugins: [tailwindcss()],
  build: { emptyOutDir: true, chunkSizeWarningLimit: 100000 },
});
