import { useCallback, useEffect, useMemo, useState } from 'react';
import { Background, Controls, MiniMap, ReactFlow, ReactFlowProvider } from '@xyflow/react';
import { call, fmtTime, type ExecutionItem } from './api';
import { labelOf } from './catalogue';
import { CodeEditor } from './CodeEditor';
import { toCanvas, type WorkflowData } from './graph';
import { MarksContext, edgeTypes, nodeTypes } from './nodes';

const LIVE = new Set(['todo', 'doing', 'pause', 'resume']);

// One execution, read again every second while it is still going.
export function useExecution(key: { workflowId: number; uid: string; engine: string } | null) {
  const [data, setData] = useState<WorkflowData | null>(null);
  const [error, setError] = useState('');
  const [tick, setTick] = useState(0);
  const k = key ? `${key.workflowId}/${key.uid}/${key.engine}` : '';
  useEffect(() => { setData(null); setError(''); }, [k]);
  useEffect(() => {
    if (!key) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout>;
    const poll = async () => {
      try {
        const d = await call<WorkflowData>('/execution/get', { workflowId: key.workflowId, uid: key.uid, engine: key.engine });
        if (!live) return;
        setData(d);
        setError('');
        if (LIVE.has(d.status)) timer = setTimeout(poll, 700);
      } catch (e: any) {
        if (!live) return;
        setError(e.message);
        timer = setTimeout(poll, 1000); // not stored yet, or a passing failure
      }
    };
    poll();
    return () => { live = false; clearTimeout(timer); };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [k, tick]);
  return { data, error, reload: () => setTick((t) => t + 1) };
}

const show = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v, null, 2));

export function RuntimeDetails({ runtime }: { runtime: any }) {
  let error = runtime.error ?? '';
  try { if (error.startsWith('{')) error = JSON.stringify(JSON.parse(error), null, 2); } catch { /* plain text */ }
  const output = runtime.output?.length === 1 ? runtime.output[0] : runtime.output;
  return (
    <div className="panel runtime" data-testid="runtime">
      <h4>Last run <span className={`status-pill ${runtime.status}`}>{runtime.status}</span></h4>
      <div className="muted small">{runtime.startAt}{runtime.endAt ? ` → ${runtime.endAt}` : ''} · {runtime.cost ?? 0} ms</div>
      {error && <><h5>Error</h5><pre className="error-pre">{error}</pre></>}
      <h5>Output</h5>
      <CodeEditor language="json" readOnly value={show(output ?? null)} height={120} />
      <h5>Parameters as run</h5>
      <CodeEditor language="json" readOnly value={show(runtime.parameters ?? null)} height={120} />
    </div>
  );
}

export function RunsPanel({ workflowId, go, onClose }: { workflowId: number; go: (h: string) => void; onClose: () => void }) {
  const [list, setList] = useState<ExecutionItem[]>([]);
  const [total, setTotal] = useState(0);
  const [stats, setStats] = useState<{ workflow: number; workflowSuccess: number; workflowError: number; appInsts: { instId: string; name: string; count: number }[] } | null>(null);
  const [status, setStatus] = useState('');
  const load = useCallback(async () => {
    try {
      const r = await call<{ total: number; list: ExecutionItem[] | null }>('/execution/list', { workflowId, limit: 30, status: status ? [status] : [] });
      setList(r.list ?? []);
      setTotal(r.total);
      setStats(await call(`/workflow/statistic/${workflowId}`));
    } catch { /* shown empty */ }
  }, [workflowId, status]);
  useEffect(() => {
    load();
    const t = setInterval(load, 3000);
    return () => clearInterval(t);
  }, [load]);
  return (
    <aside className="side panel" data-testid="runs">
      <div className="panel-head"><h3>Runs</h3><button className="ghost icon" onClick={onClose} aria-label="Close">×</button></div>
      {stats && (
        <div className="stats">
          <div><b>{stats.workflow}</b><span>runs</span></div>
          <div className="ok"><b>{stats.workflowSuccess}</b><span>done</span></div>
          <div className="bad"><b>{stats.workflowError}</b><span>failed</span></div>
        </div>
      )}
      <label>Status<select value={status} onChange={(e) => setStatus(e.target.value)}>
        <option value="">any</option>{['todo', 'doing', 'done', 'error', 'stop', 'pause'].map((s) => <option key={s}>{s}</option>)}
      </select></label>
      <div className="muted small">{total} run{total === 1 ? '' : 's'}</div>
      <ul className="runs">
        {list.map((r) => (
          <li key={r.uid} onClick={() => go(`/execution/${workflowId}/${r.uid}/${r.engine}`)}>
            <span className={`status-pill ${r.status}`}>{r.status}</span>
            <span className="small">{fmtTime(r.startAt)}</span>
            <span className="muted small">{r.cost}</span>
          </li>
        ))}
        {!list.length && <li className="muted">No runs yet.</li>}
      </ul>
      {stats && stats.appInsts.length > 0 && (
        <>
          <h4>Node runs</h4>
          <table className="mini">
            <tbody>{stats.appInsts.map((a) => <tr key={a.instId}><td>{a.name || a.instId}</td><td className="num">{a.count}</td></tr>)}</tbody>
          </table>
        </>
      )}
    </aside>
  );
}

export function RunView(props: { workflowId: number; uid: string; engine: string; go: (h: string) => void }) {
  return <ReactFlowProvider><RunViewInner {...props} /></ReactFlowProvider>;
}

function RunViewInner({ workflowId, uid, engine, go }: { workflowId: number; uid: string; engine: string; go: (h: string) => void }) {
  const run = useExecution({ workflowId, uid, engine });
  const [selected, setSelected] = useState('');
  const [message, setMessage] = useState('');
  const canvas = useMemo(() => (run.data ? toCanvas(run.data) : { nodes: [], edges: [] }), [run.data]);
  const status = useMemo(() => new Map((run.data?.apps ?? []).filter((a) => a.runtime).map((a) => [a.instId, a.runtime.status as string])), [run.data]);
  const marks = useMemo(() => ({ issues: new Map<string, string[]>(), status }), [status]);
  const act = async (what: 'stop' | 'pause' | 'resume') => {
    try {
      await call(`/execution/${what}`, { uid, engine });
      setMessage(`${what} sent`);
      run.reload();
    } catch (e: any) {
      setMessage(e.message);
    }
  };
  const d = run.data;
  const app = d?.apps?.find((a) => a.instId === selected);
  const nodes = useMemo(() => canvas.nodes.map((n) => ({ ...n, selected: n.id === selected, draggable: false, connectable: false })), [canvas, selected]);
  return (
    <div className="editor">
      <div className="toolbar">
        <a href={workflowId ? `#/workflow/${workflowId}` : '#/'} className="ghost back" aria-label="Back">←</a>
        <h2 className="run-title">{d?.name ?? 'Run'}</h2>
        {d && <span className={`status-pill big ${d.status}`} data-testid="run-status">{d.status}</span>}
        <span className="muted small">{uid} · {engine}{d?.mode ? ` · ${d.mode}` : ''}{d?.executor ? ` · by ${d.executor}` : ''}</span>
        <div className="spacer" />
        {message && <span className="notice info">{message}</span>}
        <button onClick={() => act('pause')} disabled={!d || !LIVE.has(d.status)}>Pause</button>
        <button onClick={() => act('resume')} disabled={!d || d.status !== 'pause'}>Resume</button>
        <button className="danger-solid" onClick={() => act('stop')} disabled={!d || !LIVE.has(d.status)}>Stop</button>
      </div>
      {run.error && !d && <div className="error-box slim">{run.error}</div>}
      <div className="editor-body">
        <div className="canvas">
          <MarksContext.Provider value={marks}>
            <ReactFlow nodes={nodes} edges={canvas.edges} nodeTypes={nodeTypes} edgeTypes={edgeTypes} fitView fitViewOptions={{ padding: 0.25, maxZoom: 1 }} nodesDraggable={false}
              nodesConnectable={false} elementsSelectable onNodeClick={(_, n) => setSelected(n.id)} onPaneClick={() => setSelected('')}
              proOptions={{ hideAttribution: true }} deleteKeyCode={null}>
              <Background gap={20} size={1} color="#dfe3ea" />
              <MiniMap pannable zoomable nodeColor={(n) => (status.get(n.id) ? `var(--st-${status.get(n.id)})` : '#c7cfdb')} />
              <Controls showInteractive={false} />
            </ReactFlow>
          </MarksContext.Provider>
        </div>
        <div className="side">
          {app ? (
            <>
              <div className="panel"><div className="muted small">{labelOf(app.template)} · {app.instId}</div><h3>{app.name}</h3></div>
              {app.runtime ? <RuntimeDetails runtime={app.runtime} /> : <div className="panel muted">This node has not run.</div>}
            </>
          ) : (
            <div className="panel">
              <h3>Run</h3>
              <div className="muted small">Click a node for what it got, gave and cost.</div>
              <ul className="legend">{(d?.apps ?? []).map((a) => (
                <li key={a.instId} onClick={() => setSelected(a.instId)}><span className={`status-pill ${a.runtime?.status ?? 'none'}`}>{a.runtime?.status ?? '—'}</span>{a.name || a.instId}</li>
              ))}</ul>
              {d?.triggerData && <><h5>Trigger data</h5><pre className="error-pre plain">{d.triggerData}</pre></>}
              <button className="ghost" onClick={() => go(workflowId ? `/workflow/${workflowId}` : '/')}>Open the workflow</button>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
