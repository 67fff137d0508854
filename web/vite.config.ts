import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The page is served from the executable's asset table under the app origin, so every
// reference stays relative ("./assets/...") and nothing is fetched from elsewhere.
//
// The runtime and storage clients, the host layer, the workspace and the skills are entries of their own with fixed names ("assets/runtime.js",
// "assets/storage.js", "assets/host.js", "assets/workspace.js", "assets/skills.js") and their exports: any document of the app origin, and scripts the host evaluates in the window,
// import the same module instance the page uses. All styles go into the one stylesheet of
// index.html: a frame's runtime mounts its dialogs into the top document, which must already
// hold their styles.
// A test's time limit is a failure deadline, not a speed goal: the first import of a module
// graph alone can take seconds on a loaded machine. QVX_TEST_TIME_SCALE stretches it further
// (CI, slow machines).
const timeScale = Math.max(1, Number(process.env.QVX_TEST_TIME_SCALE) || 1)

export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      preserveEntrySignatures: 'exports-only',
      input: {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        runtime: fileURLToPath(new URL('./src/runtimeEntry.ts', import.meta.url)),
        storage: fileURLToPath(new URL('./src/storage/index.ts', import.meta.url)),
        host: fileURLToPath(new URL('./src/host/index.ts', import.meta.url)),
        skills: fileURLToPath(new URL('./src/extensions/skills/index.ts', import.meta.url)),
        workspace: fileURLToPath(new URL('./src/workspace/index.ts', import.meta.url)),
      },
      output: {
        entryFileNames: (chunk) =>
          ['runtime', 'storage', 'host', 'workspace', 'skills'].includes(chunk.name) ? `assets/${chunk.name}.js` : 'assets/[name]-[hash].js',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/support/webGlobals.ts', 'tests/support/english.ts'],
    testTimeout: 60_000 * timeScale,
    hookTimeout: 60_000 * timeScale,
  },
})
