// Component tests in jsdom, TypeScript through @swc/jest.
const path = require('path');

// Packages that ship only ES modules (d3-* as .mjs) and must be transformed too.
const esModules = ['d3', 'd3-.*', 'internmap', 'ol', 'marked', 'react-calendar', 'get-user-locale',
  'memoize', 'mimic-function', 'uuid', 'ua-parser-js', '@wojtekmaj/.*'].join('|');

module.exports = {
  rootDir: path.resolve(__dirname, '..'),
  testEnvironment: 'jsdom',
  testMatch: ['<rootDir>/src/**/*.test.{ts,tsx}'],
  setupFiles: ['<rootDir>/.config/jest-shims.js'],
  setupFilesAfterEnv: ['<rootDir>/.config/jest-setup.js'],
  moduleNameMapper: {
    '\\.(css|scss|sass)$': 'identity-obj-proxy',
    '^react-inlinesvg$': '<rootDir>/.config/jest-mocks/react-inlinesvg.js',
  },
  transform: {
    '^.+\\.(t|j)sx?$': ['@swc/jest', { jsc: { transform: { react: { runtime: 'classic' } } } }],
    '^.+\\.mjs$': ['@swc/jest'],
  },
  transformIgnorePatterns: [`node_modules/(?!(${esModules})/)`],
};
