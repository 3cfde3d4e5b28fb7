// devhost's stand-in for Grafana's own front end, for development and the browser tests only
// (it never ships): it hands the plugin the real @grafana/ui, data and runtime through SystemJS,
// as Grafana does, loads the plugin's module.js as an AMD module and mounts the app's root page
// under /a/<id>/* and its config page under /plugins/<id>.
//
// The page (tools/devhost serves it) sets window.grafanaBootData and loads SystemJS and its AMD
// extra before this bundle.
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import * as ReactDOMClient from 'react-dom/client';
import * as ReactRouter from 'react-router';
import * as ReactRouterDOM from 'react-router-dom';
import * as rxjs from 'rxjs';
import * as emotionCss from '@emotion/css';
import * as emotionReact from '@emotion/react';
import * as grafanaData from '@grafana/data';
import * as grafanaUI from '@grafana/ui';
import * as grafanaRuntime from '@grafana/runtime';

import { newBackendSrv } from './backendSrv';
import { setPluginPage } from './pluginPage';

const PLUGIN_ID = 'ostrand-lumenodeck-app';

interface SystemJS {
  set(id: string, module: object): void;
  addImportMap(map: { imports: Record<string, string> }): void;
  import(id: string): Promise<Record<string, unknown>>;
}
declare global {
  interface Window {
    System: SystemJS;
  }
}

// Each shared package, as plugins import it by name.
const shared: Record<string, object> = {
  react: React,
  'react-dom': ReactDOM,
  'react-dom/client': ReactDOMClient,
  'react-router': ReactRouter,
  'react-router-dom': ReactRouterDOM,
  rxjs,
  '@emotion/css': emotionCss,
  '@emotion/react': emotionReact,
  '@grafana/data': grafanaData,
  '@grafana/ui': grafanaUI,
  '@grafana/runtime': grafanaRuntime,
};

function registerShared() {
  const imports: Record<string, string> = {};
  for (const [name, ns] of Object.entries(shared)) {
    const id = `app:${name}`;
    const withDefault = 'default' in ns ? ns : { ...ns, default: ns };
    window.System.set(id, { ...withDefault, __esModule: true });
    imports[name] = id;
  }
  window.System.addImportMap({ imports });
}

function Chrome({ title, children }: { title: string; children: React.ReactNode }) {
  const styles = grafanaUI.useStyles2((theme: grafanaData.GrafanaTheme2) => ({
    page: { padding: theme.spacing(2, 3), minHeight: '100vh', background: theme.colors.background.canvas },
    header: { marginBottom: theme.spacing(2) },
  }));
  return (
    <div className={emotionCss.css(styles.page)}>
      <header className={emotionCss.css(styles.header)}>
        <h1>{title}</h1>
      </header>
      <main>{children}</main>
    </div>
  );
}

// The shell's router follows @grafana/runtime's locationService, as Grafana's does: a plugin's
// locationService.push and react-router's navigate move the same history.
function ShellRouter({ children }: { children: React.ReactNode }) {
  const history = grafanaRuntime.locationService.getHistory();
  const [location, setLocation] = React.useState(history.location);
  React.useLayoutEffect(() => history.listen((l: typeof history.location) => setLocation(l)), [history]);
  return (
    <ReactRouter.Router location={location} navigator={history as unknown as ReactRouter.Navigator}>
      {children}
    </ReactRouter.Router>
  );
}

// Where a link leads out of the app: Grafana would show that page; devhost has none.
function ElsewhereInGrafana() {
  const location = ReactRouter.useLocation();
  return (
    <Chrome title="Grafana">
      <p role="status">
        A Grafana page devhost does not have: <code>{location.pathname + location.search}</code>
      </p>
    </Chrome>
  );
}

// Grafana's frame around a plugin page: the breadcrumb to the page above, the title (the page's
// own, else its plugin.json entry's name) with the page's actions beside it, then the page.
function pageFrame(includes: Array<{ name?: string; path?: string }>) {
  return function ShellPluginPage({ pageNav, actions, subTitle, children }: grafanaRuntime.PluginPageProps) {
    const { pathname } = ReactRouter.useLocation();
    const styles = grafanaUI.useStyles2((theme: grafanaData.GrafanaTheme2) => ({
      bar: emotionCss.css({ display: 'flex', alignItems: 'center', gap: theme.spacing(2), marginBottom: theme.spacing(2) }),
      crumb: emotionCss.css({ color: theme.colors.text.link, marginBottom: theme.spacing(1), display: 'inline-block' }),
    }));
    const title = pageNav?.text ?? includes.find((i) => i.path === pathname.replace(/\/$/, ''))?.name;
    const parent = pageNav?.parentItem;
    return (
      <div>
        {parent?.url && (
          <ReactRouterDOM.Link className={styles.crumb} to={parent.url}>
            {parent.text}
          </ReactRouterDOM.Link>
        )}
        {(title || actions) && (
          <div className={styles.bar}>
            {title && <h2>{title}</h2>}
            {actions}
          </div>
        )}
        {subTitle && <div>{subTitle}</div>}
        {children}
      </div>
    );
  };
}

async function boot() {
  grafanaRuntime.setBackendSrv(newBackendSrv());
  const meta = (await grafanaRuntime
    .getBackendSrv()
    .get(`/api/plugins/${PLUGIN_ID}/settings`)) as grafanaData.AppPluginMeta;
  // Before the packages are handed over: plugins get PluginPage as registered.
  setPluginPage(pageFrame(meta.includes ?? []));
  registerShared();

  const mod = await window.System.import(`/public/plugins/${PLUGIN_ID}/module.js`);
  const plugin = mod.plugin as grafanaData.AppPlugin;
  plugin.init(meta);
  plugin.meta = meta;

  const Root = plugin.root!;
  const configPage = plugin.configPages?.[0];
  const theme = grafanaRuntime.config.theme2;
  const root = ReactDOMClient.createRoot(document.getElementById('reactRoot')!);
  root.render(
    <grafanaData.ThemeContext.Provider value={theme}>
      <grafanaUI.GlobalStyles />
      <ShellRouter>
        <ReactRouter.Routes>
          <ReactRouter.Route
            path={`/a/${PLUGIN_ID}/*`}
            element={
              <Chrome title={meta.name}>
                <Root meta={meta} basename={`/a/${PLUGIN_ID}`} path={`/a/${PLUGIN_ID}`} query={{}} onNavChanged={() => {}} />
              </Chrome>
            }
          />
          <ReactRouter.Route
            path={`/plugins/${PLUGIN_ID}`}
            element={
              <Chrome title={`${meta.name}: ${configPage?.title ?? 'Configuration'}`}>
                {configPage ? <configPage.body plugin={plugin} query={{}} /> : <p>The plugin has no config page.</p>}
              </Chrome>
            }
          />
          <ReactRouter.Route path="*" element={<ElsewhereInGrafana />} />
        </ReactRouter.Routes>
      </ShellRouter>
    </grafanaData.ThemeContext.Provider>
  );
}

boot().catch((e: unknown) => {
  const el = document.getElementById('reactRoot')!;
  el.textContent = `The shell could not start the plugin: ${e instanceof Error ? e.message : JSON.stringify(e)}`;
  el.setAttribute('role', 'alert');
  console.error(e);
});
