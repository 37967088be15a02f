import { useEffect, useState } from 'react';
import { call, fmtTime } from './api';
import { labelOf } from './catalogue';

interface TemplateItem { id: number; templateId: number; clone: number; name: string; user: string; desc: string; triggerApp: string; appTemplates: string[]; engine: string; updateAt: string }
interface TemplateDetail extends Omit<TemplateItem, 'appTemplates'> { appTemplates: string; apps: string }

const PAGE = 20;

// The catalogue of ready-made workflows (the template service's, or this server's own table)
// and the copy of one into the user's workflows.
export default function Templates({ go, templateId }: { go: (h: string) => void; templateId: number }) {
  return templateId ? <Detail go={go} templateId={templateId} /> : <Catalogue />;
}

function Catalogue() {
  const [keyword, setKeyword] = useState('');
  const [page, setPage] = useState(0);
  const [items, setItems] = useState<TemplateItem[]>([]);
  const [total, setTotal] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    call<{ total: number; list: TemplateItem[] | null }>('/workflow_template/list', { keyword, limit: PAGE, offset: page * PAGE })
      .then((r) => { if (live) { setItems(r.list ?? []); setTotal(r.total); setLoaded(true); setError(''); } })
      .catch((e) => { if (live) setError(e.message); });
    return () => { live = false; };
  }, [keyword, page]);
  const pages = Math.max(1, Math.ceil(total / PAGE));
  return (
    <div className="page" data-testid="templates">
      <div className="page-head">
        <h2>Templates</h2>
        <input className="search" placeholder="Search name or description" value={keyword}
          onChange={(e) => { setKeyword(e.target.value); setPage(0); }} aria-label="Search templates" />
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <table className="list">
        <thead><tr><th>Name</th><th>Trigger</th><th>Nodes</th><th>Author</th><th>Copies</th><th>Updated</th></tr></thead>
        <tbody>
          {items.map((t) => (
            <tr key={t.templateId}>
              <td><a className="name" href={`#/templates/${t.templateId}`}>{t.name || '(no name)'}</a><div className="muted small">{t.desc}</div></td>
              <td>{labelOf(t.triggerApp)}</td>
              <td>{(t.appTemplates ?? []).filter(Boolean).map((a) => <span key={a} className="tag">{labelOf(a)}</span>)}</td>
              <td>{t.user}</td>
              <td className="num">{t.clone}</td>
              <td className="muted small">{fmtTime(t.updateAt)}</td>
            </tr>
          ))}
          {loaded && items.length === 0 && <tr><td colSpan={6} className="empty">{keyword ? 'No template matches.' : 'No templates yet.'}</td></tr>}
        </tbody>
      </table>
      <div className="pager">
        <span className="muted">{total} template{total === 1 ? '' : 's'}</span>
        <button disabled={page === 0} onClick={() => setPage(page - 1)}>Previous</button>
        <span>{page + 1} / {pages}</span>
        <button disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>Next</button>
      </div>
    </div>
  );
}

function Detail({ go, templateId }: { go: (h: string) => void; templateId: number }) {
  const [t, setT] = useState<TemplateDetail | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    call<TemplateDetail>('/workflow_template/detail', { templateId }).then(setT).catch((e) => setError(e.message));
  }, [templateId]);
  let nodes: { instId: string; name: string; template: string }[] = [];
  try { nodes = t ? JSON.parse(t.apps)?.apps ?? [] : []; } catch { /* shown without its nodes */ }
  const clone = async () => {
    setBusy(true);
    setError('');
    try {
      const r = await call<{ workflowId: number }>('/workflow_template/clone', { templateId });
      go(`/workflow/${r.workflowId}`);
    } catch (e: any) {
      setError(e.message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="page" data-testid="template-detail">
      <div className="page-head">
        <a className="back" href="#/templates" aria-label="Back to templates">←</a>
        <h2>{t?.name ?? 'Template'}</h2>
        <div className="spacer" />
        <button className="primary" disabled={!t || busy} onClick={clone}>Clone into my workflows</button>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      {t && (
        <div className="card template-card">
          <p>{t.desc || <span className="muted">No description.</span>}</p>
          <p className="muted small">By {t.user || 'unknown'} · {labelOf(t.triggerApp) || 'no trigger'} · <span className={`tag ${t.engine}`}>{t.engine}</span> · copied {t.clone} times</p>
          <table className="mini">
            <thead><tr><th>Node</th><th>Template</th></tr></thead>
            <tbody>{nodes.map((n) => <tr key={n.instId}><td>{n.name || n.instId}</td><td>{labelOf(n.template)}</td></tr>)}</tbody>
          </table>
        </div>
      )}
    </div>
  );
}
