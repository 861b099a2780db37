// Front-end module of the holmvik-vantrel-app plugin. Grafana loads it as an
// AMD module and provides "@grafana/data" itself, so no bundler is needed.
// The app has no pages of its own: the front end only reaches the backend's
// resource routes, and Grafana needs this module to list and enable the app.
define(["@grafana/data"], function (data) {
  "use strict";
  var exports = {};
  Object.defineProperty(exports, "__esModule", { value: true });
  exports.plugin = new data.AppPlugin();
  return exports;
});
