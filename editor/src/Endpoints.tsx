import { useCallback, useEffect, useState } from 'react';
import { call } from './api';
import { curlApi, curlWebhook, type ApiCheck } from './endpointText';

// The user's published endpoints ("sync-api" and "async-api" workflows): their modules, each
// endpoint's address, method and caller check, and example calls to copy.

interface ApiItem { id: number; workflowId: number; enabled: boolean; name: string; user: string; module: string; function: string; method: string; path: string; url: string; whitelistIps: string; createAt: string; updateAt: string }
interface Trigger extends ApiCheck { template: string }

// The caller check lives in the trigger node's parameters, not in the list.
async function triggerOf(workflowId: number): Promise<Trigger> {
  const wf = await call<{ apps: { template: string; parameters?: Record<string, any> }[] }>('/workflow/get', { id: workflowId });
  const node = wf.apps?.find((a) => a.template === 'sync-api' || a.template === 'async-api');
  const p = node?.parameters ?? {};
  return { template: node?.template ?? '', verification: String(p.login_verification || 'None'), headerUser: p.header_user ? String(p.header_user) : undefined };
}

export default function Endpoints({ go }: { go: (h: string) => void }) {
  const [modules, setModules] = useState<string[]>([]);
  const [module, setModule] = useState('');
  const [name, setName] = useState('');
  const [status, setStatus] = useState('');
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<{ total: number; list: ApiItem[] | null } | null>(null);
  const [triggers, setTriggers] = useState<Record<number, Trigger>>({});
  const [error, setError] = useState('');
  const limit = 20;
  useEffect(() => { call<{ list: string[] }>('/workflow/api_module_list', {}).then((r) => setModules(r.list ?? [])).catch(() => {}); }, []);
  const load = useCallback(async () => {
    try {
      const p = await call<{ total: number; list: ApiItem[] | null }>('/workflow/api_list', { name, module, status, limit, offset });
      setPage(p);
      setError('');
      const found = await Promise.all((p.list ?? []).map((a) => triggerOf(a.workflowId).then((t) => [a.workflowId, t] as const, () => null)));
      setTriggers(Object.fromEntries(found.filter((x) => x) as [number, Trigger][]));
    } catch (e: any) { setError(e.message); }
  }, [name, module, status, offset]);
  useEffect(() => { load(); }, [load]);
  const list = page?.list ?? [];
  return (
    <div className="page" data-testid="endpoints">
      <div className="page-head">
        <h2>Published endpoints</h2>
        <input className="search" placeholder="Search workflow names" aria-label="Search endpoints" value={name} onChange={(e) => { setName(e.target.value); setOffset(0); }} />
        <select className="narrow" aria-label="Module" value={module} onChange={(e) => { setModule(e.target.value); setOffset(0); }}>
          <option value="">every module</option>
          {modules.map((m) => <option key={m}>{m}</option>)}
        </select>
        <select className="narrow" aria-label="Endpoint status" value={status} onChange={(e) => { setStatus(e.target.value); setOffset(0); }}>
          <option value="">enabled and disabled</option><option value="true">enabled</option><option value="false">disabled</option>
        </select>
      </div>
      <p className="muted small">A workflow whose trigger is "Sync API" or "Async API" answers at its address without sign-in, after its caller check.
        POST endpoints also take webhooks: the raw body becomes the run's input, answered at once with the run's id.</p>
      {error && <div className="error-box" role="alert">{error}</div>}
      {list.map((a) => {
        const t = triggers[a.workflowId];
        const host = a.url.slice(0, a.url.length - a.path.length);
        return (
          <section className="endpoint" key={a.id} data-testid={`endpoint-${a.module}-${a.function}`}>
            <div className="page-head">
              <h3>{a.name}</h3>
              <span className={`status-pill ${a.enabled ? 'done' : 'none'}`}>{a.enabled ? 'enabled' : 'disabled'}</span>
              <span className="tag">{t?.template === 'async-api' ? 'async: answers the run id' : 'sync: answers the output'}</span>
              <div className="spacer" />
              <button className="ghost" onClick={() => go(`/workflow/${a.workflowId}`)}>Open workflow</button>
            </div>
            {!a.enabled && <p className="warn-box" data-testid="endpoint-disabled">The workflow is disabled: calls answer "Not Enable" until it is switched on (in its page or the Workflows list).</p>}
            <table className="mini">
              <tbody>
                <tr><th>Address</th><td><code data-testid="endpoint-url">{a.url}</code></td></tr>
                <tr><th>Method</th><td data-testid="endpoint-method">{a.method}</td></tr>
                <tr><th>Caller check</th><td data-testid="endpoint-check">{t ? t.verification : '…'}{t?.verification === 'Token' && ' (header Token)'}{t?.verification === 'Password' && ' (headers User and Password)'}</td></tr>
                {a.whitelistIps && <tr><th>Allowed IPs</th><td>{a.whitelistIps}</td></tr>}
              </tbody>
            </table>
            {t && <Example title={t.template === 'async-api' ? 'Asynchronous call' : 'Synchronous call'} text={curlApi(a.method, a.url, t)} testid="curl-api" />}
            {a.method.toUpperCase() === 'POST' && <Example title="Webhook" text={curlWebhook(host, a.path, t)} testid="curl-webhook" />}
          </section>
        );
      })}
      {page && !list.length && <div className="page empty">No published endpoints: give a workflow a "Sync API" or "Async API" trigger and save it.</div>}
      {page && page.total > limit && (
        <div className="pager"><span className="muted">{page.total} endpoints</span>
          <button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - limit))}>Previous</button>
          <button disabled={offset + limit >= page.total} onClick={() => setOffset(offset + limit)}>Next</button></div>
      )}
    </div>
  );
}

export function Example({ title, text, testid }: { title: string; text: string; testid: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try { await navigator.clipboard.writeText(text); setCopied(true); setTimeout(() => setCopied(false), 1500); } catch { setCopied(false); }
  };
  return (
    <div className="curl">
      <div className="page-head"><span className="muted small">{title}</span><button className="small-btn" onClick={copy} aria-label={`Copy ${title}`}>{copied ? 'Copied' : 'Copy'}</button></div>
      <pre data-testid={testid}>{text}</pre>
    </div>
  );
}
