// The app's root page: Grafana mounts it under /a/<id>/*; the routes below are relative to that.
import React from 'react';
import { Route, Routes } from 'react-router';
import { AppRootProps } from '@grafana/data';

import { AppJsonData } from '../../types';
import { SearchPage } from '../../pages/SearchPage';

export default function App(_: AppRootProps<AppJsonData>) {
  return (
    <Routes>
      <Route path="*" element={<SearchPage />} />
    </Routes>
  );
}
