import { defineConfig } from 'vite';

// The path box's example follows the path rules of the platform the page is built for.
const PATH_PLACEHOLDERS = {
  linux: '/ or a folder path',
  windows: 'C:\\ or a folder path',
};

const platform = process.env.QD_PLATFORM || 'linux';
if (!(platform in PATH_PLACEHOLDERS)) {
  throw new Error(`QD_PLATFORM must be one of ${Object.keys(PATH_PLACEHOLDERS).join(', ')}, not "${platform}"`);
}

function escapeAttr(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

export default defineConfig({
  plugins: [
    {
      name: 'quendrile-platform',
      transformIndexHtml: {
        order: 'pre',
        handler: (html) => html.replaceAll('__PATH_PLACEHOLDER__', escapeAttr(PATH_PLACEHOLDERS[platform])),
      },
    },
  ],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The host serves a strict content policy: no inline scripts, so no preload polyfill snippet.
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
});
