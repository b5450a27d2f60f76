// Shlink's web component wired as shlink-web-client wires it: a server is a
// URL and an API key, the client asks its health for the version first, then
// renders the component under /server/<id> with that version. No JSX, so
// Vite needs no React plugin.
import { ShlinkApiClient } from '@shlinkio/shlink-js-sdk';
import { FetchHttpClient } from '@shlinkio/shlink-js-sdk/fetch';
import {
  ShlinkSidebarToggleButton,
  ShlinkSidebarVisibilityProvider,
  ShlinkWebComponent,
} from '@shlinkio/shlink-web-component';
import { createElement as h, useEffect, useMemo, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Route, Routes } from 'react-router';
import './tailwind.css';

// The server comes in the page's query once (?server=...&key=...) and is kept
// for the navigation that follows, as the real client keeps its servers.
const params = new URLSearchParams(window.location.search);
if (params.get('server')) {
  sessionStorage.setItem('server', JSON.stringify({ baseUrl: params.get('server'), apiKey: params.get('key') }));
}
const server = JSON.parse(sessionStorage.getItem('server') ?? 'null');
const routesPrefix = '/server/1';

function Connected() {
  const apiClient = useMemo(() => new ShlinkApiClient(new FetchHttpClient(), server), []);
  const [state, setState] = useState({ status: 'connecting' });
  useEffect(() => {
    apiClient.health().then(
      ({ version }) => setState({ status: 'connected', version }),
      () => setState({ status: 'failed' }),
    );
  }, [apiClient]);
  if (state.status === 'connecting') return h('p', { id: 'connecting' }, 'Connecting...');
  if (state.status === 'failed')
    return h('p', { id: 'server-error' }, 'Could not connect to this Shlink server');
  return h(
    ShlinkSidebarVisibilityProvider,
    null,
    h('span', { id: 'server-version', hidden: true }, state.version),
    h(ShlinkSidebarToggleButton, null),
    h(ShlinkWebComponent, {
      serverVersion: state.version,
      apiClient,
      settings: {},
      routesPrefix,
      autoSidebarToggle: false,
    }),
  );
}

createRoot(document.getElementById('root')).render(
  h(
    BrowserRouter,
    null,
    h(Routes, null, h(Route, { path: `${routesPrefix}/*`, element: h(Connected) }),
      h(Route, { path: '*', element: h('p', null, 'No server') })),
  ),
);
