// The app's root page: Grafana mounts it under /a/<id>/*; the routes below are relative to that.
// Search results link to the same routes (see links.ts).
import React from 'react';
import { Route, Routes } from 'react-router';
import { Link } from 'react-router-dom';
import { AppRootProps } from '@grafana/data';
import { PluginPage } from '@grafana/runtime';
import { Alert } from '@grafana/ui';

import { APP_ROOT } from '../../constants';
import { AppJsonData } from '../../types';
import { SearchPage } from '../../pages/Search/SearchPage';
import { DrillDownPage } from '../../pages/DrillDownPage';
import { StatusPage } from '../../pages/StatusPage';

function NotFound() {
  return (
    <PluginPage>
      <Alert severity="warning" title="This page does not exist">
        The app has no page at this address. <Link to={APP_ROOT}>Search the dashboards</Link>
      </Alert>
    </PluginPage>
  );
}

export function AppRoutes() {
  // Each "All …" page is a search of its own (key): moving between them starts afresh.
  return (
    <Routes>
      <Route index element={<SearchPage />} />
      <Route path="all-services" element={<SearchPage key="service" fixedType="service" />} />
      <Route path="all-locations" element={<SearchPage key="location" fixedType="location" />} />
      <Route path="all-monitoring-points" element={<SearchPage key="monitoring_point" fixedType="monitoring_point" />} />
      <Route path="all-protocols" element={<SearchPage key="protocol" fixedType="protocol" />} />
      <Route path="all-services/service/drilldown" element={<DrillDownPage kind="service" />} />
      <Route path="all-locations/location/drilldown" element={<DrillDownPage kind="location" />} />
      <Route path="all-monitoring-points/monitoring-point/drilldown" element={<DrillDownPage kind="monitoring_point" />} />
      <Route path="all-protocols/protocol/drilldown" element={<DrillDownPage kind="protocol" />} />
      <Route path="endpoint" element={<DrillDownPage kind="endpoint" />} />
      <Route path="status" element={<StatusPage />} />
      <Route path="*" element={<NotFound />} />
    </Routes>
  );
}

export default function App(_: AppRootProps<AppJsonData>) {
  return <AppRoutes />;
}
