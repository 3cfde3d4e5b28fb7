// Where a search result's link leads.
//
// The backend writes links to the app's own pages with the deployment's prefix, for example
// "/graph-engine/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=web".
// Grafana may be served under another sub-path (or none), so the app opens such a link as its
// own route instead of as an address: react-router then adds whatever base Grafana runs under.
// Grafana dashboards stay Grafana paths.
import { APP_ROOT } from './constants';

// The app's route for `link`: "/a/ostrand-lumenodeck-app/<rest>" with the link's query and
// fragment unchanged, when the link's path holds the app's root as whole segments
// ("…/a/ostrand-lumenodeck-app" or "…/a/ostrand-lumenodeck-app/…", after any prefix).
// undefined for every other link: Grafana dashboards ("/d/…"), other apps, absolute addresses
// ("https://…", "//host/…") and a link that names the app only in its query. Those are opened
// as ordinary links.
export function appRouteOf(link: string): string | undefined {
  if (!link.startsWith('/') || link.startsWith('//')) {
    return undefined;
  }
  const tail = link.search(/[?#]/);
  const path = tail < 0 ? link : link.slice(0, tail);
  const rest = tail < 0 ? '' : link.slice(tail);
  let at = path.indexOf(APP_ROOT);
  while (at >= 0) {
    const after = path.slice(at + APP_ROOT.length);
    if (after === '' || after.startsWith('/')) {
      return APP_ROOT + after + rest;
    }
    at = path.indexOf(APP_ROOT, at + 1);
  }
  return undefined;
}

export interface ResultLink {
  // The path below Grafana's root, as a router takes it.
  path: string;
  // Whether it is a page of this app (opened by the app's router).
  inApp: boolean;
}

// A result's link: the app's route for a page of the app (appRouteOf), else the link itself.
export function resultLink(url: string): ResultLink {
  const route = appRouteOf(url);
  return route === undefined ? { path: url, inApp: false } : { path: route, inApp: true };
}

// The address for an <a href>: Grafana's sub-path (appSubUrl, "" at the root) before the path;
// absolute addresses stay as they are.
export function hrefOf(link: ResultLink, appSubUrl: string): string {
  if (/^[a-z][a-z0-9+.-]*:/i.test(link.path) || link.path.startsWith('//')) {
    return link.path;
  }
  return appSubUrl.replace(/\/$/, '') + link.path;
}
