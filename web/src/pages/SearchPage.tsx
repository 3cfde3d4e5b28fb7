import React from 'react';
import { PluginPage } from '@grafana/runtime';

// The search page (its search box and results land next).
export function SearchPage() {
  return (
    <PluginPage>
      <p>Dashboard search is being built.</p>
    </PluginPage>
  );
}
