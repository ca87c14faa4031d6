import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The built files are embedded into the agent and served from the root of its own origin (custom URI scheme in
// the window, the agent's HTTP listener in browser mode), so every reference stays relative to "/".
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  base: '/',
  build: {
    // Fonts and images stay separate files: the agent serves them with their own content types.
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: { checks: { pluginTimings: false } },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/setup.js'],
  },
})
