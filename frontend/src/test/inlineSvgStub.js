// Icons: @grafana/ui fetches each SVG by URL, which jsdom cannot; an empty
// svg stands in.
const React = require('react');
module.exports = { __esModule: true, default: () => React.createElement('svg') };
