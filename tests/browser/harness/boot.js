// What the host's index page puts in window.grafanaBootData before any of
// its code runs; @grafana/runtime reads it when it is loaded. Only what the
// shared modules read at load time and what a page may look at.
window.grafanaBootData = {
  user: {
    isSignedIn: true,
    id: 1,
    login: 'admin',
    email: 'admin@localhost',
    name: 'Admin',
    orgId: 1,
    orgName: 'Main Org.',
    orgRole: 'Admin',
    isGrafanaAdmin: true,
    theme: 'dark',
    timezone: 'browser',
    locale: 'en-US',
    language: 'en-US',
    permissions: {},
  },
  settings: {
    appUrl: location.origin + '/',
    appSubUrl: '',
    buildInfo: { version: 'stand-in', commit: '', env: 'production', edition: 'Open Source' },
    featureToggles: {},
    bootData: undefined,
  },
  navTree: [],
  themePaths: {},
};

// The host's public folder (icons, fonts); here each release's own copy of
// the icons @grafana/ui ships.
window.__grafana_public_path__ =
  '/harness/' + new URLSearchParams(location.search).get('release') + '/public/';
