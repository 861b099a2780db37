// Globals a browser has and jsdom lacks, needed while @grafana/ui loads.
const { TextEncoder, TextDecoder } = require('util');
Object.assign(global, { TextEncoder, TextDecoder });
