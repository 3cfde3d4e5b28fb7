// @grafana/ui's table geo cell imports OpenLayers, which Grafana itself provides; the shell has
// no map and needs none.
export default class WKT {}
export class Geometry {}
