import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { call, fmtTime, prefetchWorkflow, type ExecutionItem, type WorkflowItem } from './api';
import { labelOf } from './catalogue';

const PAGE = 20;
// A click that opens the link here (not in a new tab or window).
const plainClick = (e: MouseEvent) => e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey;

// onShown: called after the list was first drawn.
export function WorkflowList({ go, onShown }: { go: (h: string) => void; onShown?: () => void }) {
  const [items, setItems] = useState<WorkflowItem[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(0);
  const [keyword, setKeyword] = useState('');
  const [error, setError] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [confirm, setConfirm] = useState<WorkflowItem | null>(null);
  const file = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      const r = await call<{ total: number; list: WorkflowItem[] | null }>('/workflow/list', { limit: PAGE, offset: page * PAGE, keyword });
      setItems(r.list ?? []);
      setTotal(r.total);
      setError('');
    } catch (e: any) {
      setError(e.message);
    } finally {
      setLoaded(true);
    }
  }, [page, keyword]);
  useEffect(() => {
    const t = setTimeout(load, keyword ? 200 : 0);
    return () => clearTimeout(t);
  }, [load, keyword]);
  useEffect(() => { if (loaded) onShown?.(); }, [loaded, onShown]);

  // The enabled flag as the server holds it after the flip.
  const toggle = async (w: WorkflowItem) => {
    try {
      await call('/workflow/enabled', { id: w.id });
    } catch (e: any) {
      setError(e.message);
    }
    load();
  };
  const remove = async (w: WorkflowItem) => {
    setConfirm(null);
    try {
      await call('/workflow/delete', { ids: [w.id] });
    } catch (e: any) {
      setError(e.message);
    }
    load();
  };
  const run = async (w: WorkflowItem) => {
    try {
      await call('/workflow/run', { id: w.id });
      go(`/workflow/${w.id}?runs=1`);
    } catch (e: any) {
      setError(e.message);
    }
  };
  const importFile = async (f: File) => {
    try {
      const doc = JSON.parse(await f.text());
      if (!doc || typeof doc !== 'object' || !Array.isArray(doc.apps)) throw new Error(`${f.name} is not a workflow file`);
      const r = await call<{ id: number }>('/workflow/create', { ...doc, workflowId: 0 });
      go(`/workflow/${r.id}`);
    } catch (e: any) {
      setError(`Import: ${e.message}`);
    }
  };

  const pages = Math.max(1, Math.ceil(total / PAGE));
  return (
    <div className="page">
      <div className="page-head">
        <h2>Workflows</h2>
        <input className="search" placeholder="Search name or description" value={keyword}
          onChange={(e) => { setKeyword(e.target.value); setPage(0); }} aria-label="Search" />
        <div className="spacer" />
        <input ref={file} type="file" accept=".json,application/json" hidden data-testid="import-file"
          onChange={(e) => { const f = e.target.files?.[0]; e.target.value = ''; if (f) importFile(f); }} />
        <button onClick={() => file.current?.click()}>Import</button>
        <button className="primary" onClick={() => go('/workflow/new')}>New workflow</button>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <table className="list" data-testid="workflow-list">
        <thead><tr><th>Name</th><th>Trigger</th><th>Engine</th><th>Last runs</th><th>Updated</th><th>Enabled</th><th /></tr></thead>
        <tbody>
          {items.map((w) => (
            <tr key={w.id} onDoubleClick={() => go(`/workflow/${w.id}`)}>
              <td><a href={`#/workflow/${w.id}`} className="name" onPointerEnter={() => prefetchWorkflow(w.id)} onPointerDown={() => prefetchWorkflow(w.id)}
                onClick={(e) => { if (plainClick(e)) { e.preventDefault(); go(`/workflow/${w.id}`); } }}>{w.name || '(no name)'}</a><div className="muted small">{w.desc}</div></td>
              <td>{labelOf(w.triggerApp)}</td>
              <td><span className={`tag ${w.engine}`}>{w.engine}</span></td>
              <td><LastRuns id={w.id} go={go} /></td>
              <td className="muted small">{fmtTime(w.updateAt)}</td>
              <td><label className="switch"><input type="checkbox" checked={w.enabled} onChange={() => toggle(w)} aria-label={`Enable ${w.name}`} /><span /></label></td>
              <td className="actions">
                <button className="ghost" onClick={() => run(w)}>Run</button>
                <button className="ghost danger" onClick={() => setConfirm(w)}>Delete</button>
              </td>
            </tr>
          ))}
          {loaded && items.length === 0 && <tr><td colSpan={7} className="empty">{keyword ? 'No workflow matches.' : 'No workflows yet: make one with "New workflow".'}</td></tr>}
        </tbody>
      </table>
      <div className="pager">
        <span className="muted">{total} workflow{total === 1 ? '' : 's'}</span>
        <button disabled={page === 0} onClick={() => setPage(page - 1)}>Previous</button>
        <span>{page + 1} / {pages}</span>
        <button disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>Next</button>
      </div>
      {confirm && (
        <div className="modal-back" onClick={() => setConfirm(null)}>
          <div className="card modal" onClick={(e) => e.stopPropagation()} role="dialog">
            <h3>Delete "{confirm.name}"?</h3>
            <p className="muted">The workflow and its settings go; this cannot be undone.</p>
            <div className="row-end">
              <button onClick={() => setConfirm(null)}>Cancel</button>
              <button className="danger-solid" onClick={() => remove(confirm)}>Delete</button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function LastRuns({ id, go }: { id: number; go: (h: string) => void }) {
  const [runs, setRuns] = useState<ExecutionItem[] | null>(null);
  useEffect(() => {
    let live = true;
    call<{ list: ExecutionItem[] | null }>('/execution/list', { workflowId: id, limit: 5 })
      .then((r) => live && setRuns(r.list ?? []))
      .catch(() => live && setRuns([]));
    return () => { live = false; };
  }, [id]);
  if (!runs) return <span className="muted small">…</span>;
  if (!runs.length) return <span className="muted small">never run</span>;
  return (
    <span className="dots">
      {runs.map((r) => (
        <a key={r.uid} className={`dot ${r.status}`} title={`${r.status} · ${fmtTime(r.startAt)}`} href={`#/execution/${id}/${r.uid}/${r.engine}`}
          onClick={(e) => { e.preventDefault(); go(`/execution/${id}/${r.uid}/${r.engine}`); }} />
      ))}
    </span>
  );
}
