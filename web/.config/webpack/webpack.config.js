// Builds the plugin's front end the way Grafana loads it: module.js as an AMD module whose
// dependencies on Grafana's own packages stay external (Grafana hands them over at run time),
// with the pages in chunks loaded from public/plugins/<id>/ and a source map for each file.
//
// Output: ../build/web/plugin (LUMENO_WEB_OUT overrides it), copied into dist/ and the release
// archives by CMake.
const path = require('path');
const pluginJson = require('../../../plugin.json');
const swcRule = require('./swc-rule');

// What Grafana provides to plugins; never bundled.
const externals = [
  'react',
  'react/jsx-runtime',
  'react-dom',
  'react-router',
  'react-router-dom',
  'rxjs',
  '@grafana/ui',
  '@grafana/runtime',
  '@grafana/data',
  '@emotion/css',
  '@emotion/react',
  'lodash',
  'moment',
  'i18next',
  'redux',
  'react-redux',
  'd3',
  'jquery',
];

module.exports = (env = {}) => {
  const production = Boolean(env.production);
  return {
    mode: production ? 'production' : 'development',
    context: path.resolve(__dirname, '../..'),
    entry: { module: './src/module.tsx' },
    devtool: 'source-map',
    externals: [
      ...externals,
      // A deep import of rxjs (rxjs/operators) would pull a second copy into the bundle.
      ({ request }, callback) => {
        if (request && /^rxjs\/./.test(request)) {
          return callback(new Error(`import operators from 'rxjs', not '${request}'`));
        }
        return callback();
      },
    ],
    output: {
      path: process.env.LUMENO_WEB_OUT || path.resolve(__dirname, '../../../build/web/plugin'),
      filename: '[name].js',
      chunkFilename: '[name].[contenthash:8].js',
      library: { type: 'amd' },
      publicPath: `public/plugins/${pluginJson.id}/`,
      uniqueName: pluginJson.id,
      clean: true,
    },
    resolve: { extensions: ['.tsx', '.ts', '.js'] },
    module: {
      rules: [swcRule],
    },
    performance: { hints: false },
  };
};
