export const PLUGIN_ID = 'ostrand-lumenodeck-app';
// Where Grafana mounts the app's pages.
export const APP_ROOT = `/a/${PLUGIN_ID}`;
