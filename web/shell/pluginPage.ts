// @grafana/runtime's PluginPage is Grafana's to set (its setter is internal and not among the
// package's exports); the shell sets it as Grafana does, through the module that holds it.
import type { PluginPageType } from '@grafana/runtime';
// @ts-expect-error: the module has no types of its own; its one export is typed below.
import * as pluginPage from '@grafana/runtime/dist/esm/components/PluginPage.mjs';

export const setPluginPage: (component: PluginPageType) => void = pluginPage.setPluginPage;
