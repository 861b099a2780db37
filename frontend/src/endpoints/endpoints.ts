// The two upstream URLs the plugin derives from the configured domain: the
// login endpoint (one per kind of login) and the GraphQL endpoint, built
// exactly as the backend builds them ("https://auth." / "https://api." in
// front of the domain, then the path joined on), and the backend's error
// when the domain cannot make a URL.
import { joinPath } from './url';

export type LoginKind = 'client' | 'user';

export const LOGIN_PATHS: Record<LoginKind, string> = {
  client: 'frontegg/identity/resources/auth/v2/api-token',
  user: 'frontegg/identity/resources/auth/v1/user',
};

export interface Endpoints {
  loginUrl: string;
  graphqlUrl: string;
  // The host names as they are looked up, when they differ from what is
  // written (a name with non-ASCII letters).
  loginHost?: string;
  graphqlHost?: string;
}

// Either the endpoints, or the words the backend would log for this domain;
// `missing` when nothing is entered (the backend has no domain to use).
export type DomainCheck = { endpoints: Endpoints } | { error: string } | { missing: true };

// A scheme in front of the domain is no error for the backend's queries,
// which then go to a strange URL; its connection test refuses it. Worth a
// warning.
export function domainHasScheme(domain: string): boolean {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(domain.trim());
}

// Likewise a user name or password ("user@example.com"): the backend sends
// it to the service; its connection test refuses such a domain.
export function domainHasUserinfo(domain: string): boolean {
  return /^[^/?#]*@/.test(domain);
}

export function checkDomain(domain: string, kind: LoginKind): DomainCheck {
  if (domain === '') {
    return { missing: true };
  }
  const login = joinPath('https://auth.' + domain, LOGIN_PATHS[kind]);
  if ('error' in login) {
    return { error: 'failed to construct login URL: ' + login.error };
  }
  const graphql = joinPath('https://api.' + domain, 'query');
  if ('error' in graphql) {
    return { error: 'failed to construct GraphQL URL: ' + graphql.error };
  }
  const written = (host: number[]) => String.fromCharCode(...host);
  const endpoints: Endpoints = { loginUrl: login.url, graphqlUrl: graphql.url };
  if (login.parsed.asciiHost !== written(login.parsed.host)) {
    endpoints.loginHost = login.parsed.asciiHost;
  }
  if (graphql.parsed.asciiHost !== written(graphql.parsed.host)) {
    endpoints.graphqlHost = graphql.parsed.asciiHost;
  }
  return { endpoints };
}
