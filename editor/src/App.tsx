import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { call, setSignedOutHandler, type UserInfo } from './api';
import { Login, PasswordChange } from './Login';
import { WorkflowList } from './WorkflowList';
import { Credentials, EnvVariables, Settings, System, Uploads } from './Admin';
import { KnowledgeBases } from './Knowledge';
import { Files } from './Files';
import { Snippets } from './Snippets';

// The canvas pages and their graph library come in a chunk fetched beside the list, which does
// not wait for it.
let canvas: typeof import('./canvas') | null = null;
const canvasReady = import('./canvas').then((m) => (canvas = m));
// After the list is drawn: the canvas drawn once out of sight while the page is idle (canvas.tsx).
const warmCanvas = () => {
  setTimeout(() => canvasReady.then((m) => (window.requestIdleCallback ?? setTimeout)(() => m.warmUp(), { timeout: 1000 })), 100);
};

// Pages away from the canvas load on first visit.
const Analytics = lazy(() => import('./Analytics'));
const Chatbots = lazy(() => import('./Chatbots'));
const Schedules = lazy(() => import('./Schedules'));
import { Daemons } from './Daemons';
import { ApprovalsPage, FormDesigner, FormFill, FormInstView, FormsPage } from './People';
const Templates = lazy(() => import('./Templates'));

// Routes live in the hash: the server links to "#/workflow/<id>" and "#/form_inst?...". A route
// the page goes to itself is drawn at once, in the task of the click, not a task later on the
// hash's change event.
function useHash(): [string, (h: string) => void] {
  const [hash, setHash] = useState(location.hash.slice(1) || '/');
  useEffect(() => {
    const f = () => setHash(location.hash.slice(1) || '/');
    addEventListener('hashchange', f);
    return () => removeEventListener('hashchange', f);
  }, []);
  return [hash, (h: string) => {
    canvas?.stopWarmUp();
    location.hash = h;
    setHash(location.hash.slice(1) || '/');
  }];
}

export function App() {
  const [hash, go] = useHash();
  const [user, setUser] = useState<UserInfo | null | undefined>(undefined);
  const [, setCanvasLoaded] = useState(!!canvas);
  useEffect(() => { if (!canvas) canvasReady.then(() => setCanvasLoaded(true)); }, []);

  const loadUser = useCallback(async () => {
    try {
      setUser(await call<UserInfo>('/user/info', {}));
    } catch {
      setUser(null);
    }
  }, []);
  useEffect(() => {
    setSignedOutHandler(() => {
      setUser(null);
      const here = location.hash.slice(1);
      if (!here.startsWith('/login')) location.hash = '/login?back=' + encodeURIComponent(here || '/');
    });
    loadUser();
  }, [loadUser]);

  if (user === undefined) return <div className="splash">Vireon</div>;
  const [path, query] = hash.split('?');
  const params = new URLSearchParams(query ?? '');
  const back = params.get('back') || '/';

  if (!user || path === '/login') {
    return <Login onSignedIn={async () => { await loadUser(); go(back.startsWith('/login') ? '/' : back); }} />;
  }
  if (user.defaultPwd) return <PasswordChange user={user.user} onChanged={loadUser} />;

  const signOut = async () => {
    try { await call('/user/logout', {}); } catch { /* signed out anyway */ }
    setUser(null);
    go('/login');
  };
  const header = (
    <header className="topbar">
      <a className="brand" href="#/">Vireon</a>
      <nav>
        {[['/', 'Workflows'], ['/templates', 'Templates'], ['/analytics', 'Analytics'], ['/chatbots', 'Chatbots'], ['/schedules', 'Schedules'], ['/credentials', 'Credentials'],
          ['/variables', 'Variables'], ['/uploads', 'Uploads'], ['/files', 'Files'], ['/snippets', 'Snippets'], ['/knowledge', 'Knowledge'], ['/settings', 'Settings'], ['/system', 'System'], ['/daemons', 'Daemons'], ['/approvals', 'Approvals'], ['/forms', 'Forms']].map(([to, name]) => (
          <a key={to} href={`#${to}`}
            className={(to === '/' ? !/^\/(templates|analytics|chatbots|schedules|credentials|variables|uploads|files|snippets|knowledge|settings|system|daemons|approvals|forms|form)/.test(path) : path === to || path.startsWith(to + '/')) ? 'on' : ''}>{name}</a>
        ))}
      </nav>
      <div className="spacer" />
      <span className="user" data-testid="user-name">{user.nickname || user.user}</span>
      <button className="ghost" onClick={signOut}>Sign out</button>
    </header>
  );

  let page;
  let m;
  // The charts' day range: one of the offered ones, else a week.
  const dayRange = ['7', '30', '90', '180'].includes(params.get('range') ?? '') ? params.get('range')! : '7';
  const loading = <div className="page muted">Loading…</div>;
  if ((m = path.match(/^\/workflow\/(new|\d+)$/))) page = canvas ? <canvas.Editor key={m[1]} id={m[1] === 'new' ? 0 : Number(m[1])} go={go} /> : loading;
  else if ((m = path.match(/^\/execution\/(\d+)\/(\d+)\/(\w+)$/))) page = canvas ? <canvas.RunView workflowId={Number(m[1])} uid={m[2]} engine={m[3]} go={go} /> : loading;
  else if (path === '/analytics') {
    page = <Analytics go={go} workflowId={Number(params.get('workflow')) || 0}
      range={dayRange} />;
  } else if (path === '/chatbots') {
    page = <Chatbots go={go} chatbotId={Number(params.get('chatbot')) || 0}
      range={dayRange} />;
  } else if ((m = path.match(/^\/templates(?:\/(\d+))?$/))) page = <Templates go={go} templateId={Number(m[1] ?? 0)} />;
  else if (path === '/schedules') page = <Schedules />;
  else if (path === '/credentials') page = <Credentials />;
  else if (path === '/variables') page = <EnvVariables />;
  else if (path === '/uploads') page = <Uploads />;
  else if (path === '/files') page = <Files />;
  else if (path === '/snippets') page = <Snippets />;
  else if (path === '/knowledge') page = <KnowledgeBases />;
  else if (path === '/settings') page = <Settings />;
  else if (path === '/system') page = <System />;
  else if (path === '/daemons') page = <Daemons go={go} />;
  else if (path === '/form_inst') page = <FormInstView executionUid={params.get('execution_uid') ?? ''} instId={params.get('inst_id') ?? ''} opId={Number(params.get('op_id'))} />;
  else if (path === '/form') page = <FormFill workflowId={Number(params.get('workflow_id'))} instId={params.get('inst_id') ?? ''} />;
  else if (path === '/form_design') page = <FormDesigner workflowId={Number(params.get('workflow_id'))} instId={params.get('inst_id') ?? ''} />;
  else if (path === '/approvals') page = <ApprovalsPage />;
  else if (path === '/forms') page = <FormsPage />;
  else page = <WorkflowList go={go} onShown={warmCanvas} />;
  return <div className="app">{header}<main><Suspense fallback={<div className="page muted">Loading…</div>}>{page}</Suspense></main></div>;
}
