// @grafana/ui's icons fetch their SVG files; in jsdom there is nothing to fetch, and each
// late state update would warn. An icon is an empty <svg> here.
const React = require('react');

function InlineSVG({ src, innerRef, cacheRequests, preProcessor, uniqueHash, uniquifyIDs, loader, ...rest }) {
  return React.createElement('svg', { ...rest, ref: innerRef, 'data-src': src });
}

module.exports = InlineSVG;
module.exports.default = InlineSVG;
module.exports.cacheStore = {};
