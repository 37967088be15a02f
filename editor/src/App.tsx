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
const Templates = lazy(() => import('./Templates'));
const Accounts = lazy(() => import('./Accounts'));
const Inbox = lazy(() => import('./Inbox'));
const Endpoints = lazy(() => import('./Endpoints'));
const people = () => import('./People');
const ApprovalsPage = lazy(() => people().then((m) => ({ default: m.ApprovalsPage })));
const FormsPage = lazy(() => people().then((m) => ({ default: m.FormsPage })));
const FormFill = lazy(() => people().then((m) => ({ default: m.FormFill })));
const FormInstView = lazy(() => people().then((m) => ({ default: m.FormInstView })));
const FormDesigner = lazy(() => people().then((m) => ({ default: m.FormDesigner })));

// The pages in five groups: a group's link opens its first page, and the row under the bar
// lists the group's pages.
const NAV: { name: string; pages: [string, string][] }[] = [
  { name: 'Build', pages: [['/', 'Workflows'], ['/templates', 'Templates'], ['/schedules', 'Schedules'], ['/daemons', 'Daemons'], ['/endpoints', 'Endpoints']] },
  { name: 'Data', pages: [['/credentials', 'Credentials'], ['/variables', 'Variables'], ['/uploads', 'Uploads'], ['/files', 'Files'], ['/snippets', 'Snippets'], ['/knowledge', 'Knowledge']] },
  { name: 'People', pages: [['/approvals', 'Approvals'], ['/forms', 'Forms'], ['/inbox', 'Inbox'], ['/chatbots', 'Chatbots'], ['/accounts', 'Accounts']] },
  { name: 'Insight', pages: [['/analytics', 'Analytics']] },
  { name: 'System', pages: [['/settings', 'Settings'], ['/system', 'System']] },
];
// The page a route belongs to: a workflow and its runs are the workflows', a form the forms'.
function pageOf(path: string): string {
  if (/^\/(form|form_inst|form_design)$/.test(path)) return '/forms';
  const top = '/' + (path.split('/')[1] ?? '');
  return NAV.some((g) => g.pages.some(([to]) => to === top)) ? top : '/';
}
const groupOf = (path: string) => NAV.find((g) => g.pages.some(([to]) => to === pageOf(path)))!;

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
  const [unread, setUnread] = useState(0);
  const [pending, setPending] = useState(0);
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

  // The unread count, read again on every change of page (the inbox page changes it too), in an
  // idle moment: never in the task that draws a page.
  const signedIn = !!user && !user.defaultPwd;
  const countUnread = useCallback(() => {
    call<{ unRead: number }>('/user/new_message').then((r) => setUnread(r?.unRead ?? 0), () => {});
    // The approvals waiting for this user's decision (one still open).
    call<{ list: { finalStatus: string }[] | null }>('/approval/list', { status: 'todo', limit: 50 })
      .then((r) => setPending((r?.list ?? []).filter((a) => a.finalStatus === 'doing').length), () => {});
  }, []);
  useEffect(() => {
    if (!signedIn) return;
    const id = (window.requestIdleCallback ?? setTimeout)(countUnread, { timeout: 2000 });
    return () => (window.cancelIdleCallback ?? clearTimeout)(id);
  }, [signedIn, hash, countUnread]);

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
  const here = groupOf(path);
  const header = (
    <header className="topbar-wrap">
      <div className="topbar">
        <a className="brand" href="#/">Vireon</a>
        <nav aria-label="Sections">
          {NAV.map((g) => (
            <a key={g.name} href={`#${g.pages[0][0]}`} className={g === here ? 'on' : ''} data-testid={`nav-${g.name}`}>{g.name}</a>
          ))}
        </nav>
        <div className="spacer" />
        {pending > 0 && <a className="inbox-link" href="#/approvals" data-testid="pending-approvals" title="Approvals waiting for your decision">To approve<b className="count">{pending}</b></a>}
        <a className="inbox-link" href="#/inbox" data-testid="unread" title="Inbox">Inbox{unread > 0 && <b className="count">{unread}</b>}</a>
        <span className="user" data-testid="user-name">{user.nickname || user.user}</span>
        <button className="ghost" onClick={signOut}>Sign out</button>
      </div>
      <nav className="subnav" aria-label={here.name}>
        {here.pages.map(([to, name]) => (
          <a key={to} href={`#${to}`} className={pageOf(path) === to ? 'on' : ''}>{name}</a>
        ))}
      </nav>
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
  else if (path === '/credentials') page = <Credentials key={params.get('new') ?? ''} newKind={params.get('new') ?? ''} />;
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
  else if (path === '/approvals') page = <ApprovalsPage onChanged={countUnread} />;
  else if (path === '/accounts') page = <Accounts user={user.user} onSignedOut={() => { setUser(null); go('/login'); }} />;
  else if (path === '/inbox') page = <Inbox go={go} messageId={Number(params.get('id')) || 0} onChanged={countUnread} />;
  else if (path === '/endpoints') page = <Endpoints go={go} />;
  else if (path === '/forms') page = <FormsPage />;
  else page = <WorkflowList go={go} onShown={warmCanvas} />;
  return <div className="app">{header}<main><Suspense fallback={<div className="page muted">Loading…</div>}>{page}</Suspense></main></div>;
}
