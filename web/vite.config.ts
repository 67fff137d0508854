import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The page is served from the executable's asset table under the app origin, so every
// reference stays relative ("./assets/...") and nothing is fetched from elsewhere.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
  },
})
