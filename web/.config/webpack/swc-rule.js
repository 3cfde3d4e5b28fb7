// TypeScript and JSX through swc, for the plugin's build and the shell's.
module.exports = {
  test: /\.[tj]sx?$/,
  exclude: /node_modules/,
  use: {
    loader: 'swc-loader',
    options: {
      jsc: {
        parser: { syntax: 'typescript', tsx: true },
        target: 'es2020',
        transform: { react: { runtime: 'classic' } },
      },
    },
  },
};
