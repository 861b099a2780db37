// Loads a plugin's module.js as Grafana's front end does: an AMD module whose
// dependencies the host provides. Here "@grafana/data" is a stand-in with an
// AppPlugin class; the module must export `plugin` as an instance of it.
//
//   node load_module.js <path to module.js>
"use strict";
const fs = require("fs");
const vm = require("vm");

class AppPlugin {}
const provided = { "@grafana/data": { AppPlugin } };

let defines = 0;
let exported;
function define(deps, factory) {
  defines++;
  if (typeof deps === "function") {
    factory = deps;
    deps = [];
  }
  const exportsObject = {};
  const args = deps.map((name) => {
    if (name === "exports") return exportsObject;
    if (!(name in provided)) throw new Error(`module.js asks for "${name}", which this check does not provide`);
    return provided[name];
  });
  const result = factory(...args);
  exported = result === undefined ? exportsObject : result;
}
define.amd = {};

function fail(message) {
  console.error(message);
  process.exit(1);
}

const file = process.argv[2];
try {
  vm.runInNewContext(fs.readFileSync(file, "utf8"), { define }, { filename: file });
} catch (e) {
  fail(`module.js failed to load: ${e.message}`);
}
if (defines !== 1) fail(`module.js called define ${defines} times, expected once`);
if (!exported || !("plugin" in exported)) fail("module.js exports no plugin");
if (!(exported.plugin instanceof AppPlugin)) fail("module.js exports a plugin that is not an AppPlugin");
console.log("module.js exports plugin, an AppPlugin");
