// The app's root page: Grafana mounts it under /a/<id>/*; the routes below are relative to that.
import React from 'react';
import { Route, Routes } from 'react-router';
import { AppRootProps } from '@grafana/data';

import { AppJsonData } from '../../types';
import { SearchPage } from '../../pages/Search/SearchPage';

export default function App(_: AppRootProps<AppJsonData>) {
  return (
    <Routes>
      <Route path="all-services" element={<SearchPage key="service" fixedType="service" />} />
      <Route path="all-locations" element={<SearchPage key="location" fixedType="location" />} />
      <Route path="all-monitoring-points" element={<SearchPage key="monitoring_point" fixedType="monitoring_point" />} />
      <Route path="all-protocols" element={<SearchPage key="protocol" fixedType="protocol" />} />
      <Route path="*" element={<SearchPage />} />
    </Routes>
  );
}
