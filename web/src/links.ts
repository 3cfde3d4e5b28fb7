// Where a result leads. Built-in pages of the app come with the prefix of the product's Grafana
// (/graph-engine/a/<id>/...); inside the app they open the app's own route, whatever sub-path
// Grafana is served under. Grafana dashboards stay Grafana paths.
import { APP_ROOT, PLUGIN_ID } from './constants';

const APP_PREFIXES = [`/graph-engine/a/${PLUGIN_ID}`, APP_ROOT];

export interface ResultLink {
  // The path below Grafana's root, as a router takes it.
  path: string;
  // Whether it is a page of this app (opened by the app's router).
  inApp: boolean;
}

export function resultLink(url: string): ResultLink {
  for (const prefix of APP_PREFIXES) {
    if (url === prefix || url.startsWith(prefix + '/') || url.startsWith(prefix + '?')) {
      return { path: APP_ROOT + url.slice(prefix.length), inApp: true };
    }
  }
  return { path: url, inApp: false };
}

// The address for an <a href>: Grafana's sub-path (appSubUrl, "" at the root) before the path;
// absolute addresses stay as they are.
export function hrefOf(link: ResultLink, appSubUrl: string): string {
  if (/^[a-z][a-z0-9+.-]*:/i.test(link.path) || link.path.startsWith('//')) {
    return link.path;
  }
  return appSubUrl.replace(/\/$/, '') + link.path;
}
