// OpenLayers ships only ES modules; @grafana/ui requires it for its map
// helpers, which these pages never use.
class Unused {}
module.exports = { __esModule: true, default: Unused };
