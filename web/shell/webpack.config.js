// devhost's shell page (shell.tsx) with every package Grafana shares with plugins, in one
// bundle, plus SystemJS, the page template and @grafana/ui's icons. Output: ../build/web/shell.
const path = require('path');
const CopyFiles = require('./copy-files');
const swcRule = require('../.config/webpack/swc-rule');

const out = process.env.LUMENO_SHELL_OUT || path.resolve(__dirname, '../../build/web/shell');

module.exports = () => ({
  mode: 'production',
  context: __dirname,
  entry: { shell: './shell.tsx' },
  devtool: false,
  output: { path: out, filename: '[name].js', uniqueName: 'lumenodeck-devhost-shell', clean: true },
  resolve: {
    extensions: ['.tsx', '.ts', '.js', '.mjs'],
    alias: {
      // PluginPage's own module, past the package's exports (see pluginPage.ts).
      '@grafana/runtime/dist/esm/components/PluginPage.mjs$': path.resolve(
        __dirname,
        '../node_modules/@grafana/runtime/dist/esm/components/PluginPage.mjs'
      ),
      'ol/format/WKT': path.resolve(__dirname, 'ol-stub.js'),
      'ol/geom': path.resolve(__dirname, 'ol-stub.js'),
    },
  },
  module: {
    rules: [
      swcRule,
      { test: /\.css$/, type: 'asset/source' },
    ],
  },
  // Minifying some 20 MB takes longer than the whole rest of the build; it is served on loopback.
  optimization: { minimize: false, splitChunks: false },
  performance: { hints: false },
  plugins: [
    new CopyFiles({
      [require.resolve('systemjs/dist/system.min.js')]: 'system.min.js',
      [require.resolve('systemjs/dist/extras/amd.min.js')]: 'amd.min.js',
      [path.resolve(__dirname, 'index.html')]: 'index.html',
      // Grafana serves @grafana/ui's icons under public/build/img/icons; devhost does too.
      [path.resolve(__dirname, '../node_modules/@grafana/ui/dist/public/img/icons')]: 'icons',
    }),
  ],
});
