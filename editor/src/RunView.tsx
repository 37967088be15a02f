import { useCallback, useEffect, useMemo, useState } from 'react';
import { Background, Controls, MiniMap, ReactFlow, ReactFlowProvider } from '@xyflow/react';
import { call, fmtCost, fmtTime, type ExecutionItem } from './api';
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

// A node's error as text to read: a JSON text or object of texts unquoted (a script's
// traceback keeps its lines), the last line of a traceback (the exception) put first.
export function errorText(raw: string): string {
  let text = raw;
  try {
    const v = JSON.parse(raw);
    const inner = v && typeof v === 'object' ? v.Error ?? v.error : undefined;
    if (typeof v === 'string') text = v;
    // A failed node's report (workflow, node, time): its error is what to read.
    else if (typeof inner === 'string' && inner) text = inner;
    else if (v && typeof v === 'object' && Object.values(v).every((x) => typeof x === 'string'))
      text = Object.entries(v).filter(([, x]) => x).map(([k, x]) => (Object.keys(v).length === 1 ? x : `${k}:\n${x}`)).join('\n');
    else text = JSON.stringify(v, null, 2);
  } catch { /* plain text */ }
  if (/Traceback \(most recent call last\)/.test(text)) {
    // The exception: the last line, before the process's own "exit status N".
    const lines = text.split('\n').filter((l) => l.trim() && !/^exit status \d+$/.test(l.trim()));
    const last = lines.pop() ?? '';
    if (last) text = `${last.trim()}\n\n${text.trimEnd()}`;
  }
  return text;
}

// A workflow-output node whose text is no JSON once its references are filled in: the run's
// output is then null, which the run does not report.
export function outputProblem(runtime: any): string | undefined {
  if (runtime?.template !== 'workflow-output' || runtime.status !== 'done') return undefined;
  const text = runtime.parameters?.workflow_output;
  if (typeof text !== 'string' || !text.trim()) return undefined;
  try { JSON.parse(text); return undefined; } catch {
    return `The output is not valid JSON once its references are filled in, so the run's output is null: ${text.length > 200 ? text.slice(0, 200) + '…' : text}`;
  }
}

// A test run carries no chat message: a Telegram node that answers the chat of the message that
// started the run has none to read. command: the bot command that starts the workflow.
export function testRunProblem(runtime: any, mode: string | undefined, command?: string): string | undefined {
  if (mode !== 'test' || runtime?.status !== 'error' || runtime.template !== 'send-telegram-message') return undefined;
  if (runtime.parameters?.chatid_type !== 'Message') return undefined;
  return `A test run has no chat message to answer: send the bot ${command ?? 'its command'} to try it`;
}
// The command of the workflow's Telegram trigger, for the hint above.
export const botCommand = (apps: { template: string; parameters: any }[] | null | undefined): string | undefined =>
  (apps ?? []).find((a) => a.template === 'telegram-bot-trigger')?.parameters?.command || undefined;

export function RuntimeDetails({ runtime, mode, command }: { runtime: any; mode?: string; command?: string }) {
  const problem = outputProblem(runtime);
  const testHint = testRunProblem(runtime, mode, command);
  const error = errorText(String(runtime.error ?? ''));
  const undeclared = runtime.template === 'local-variable' ? /^(.+) is not exist$/.exec(error)?.[1] : undefined;
  const output = runtime.output?.length === 1 ? runtime.output[0] : runtime.output;
  return (
    <div className="panel runtime" data-testid="runtime">
      <h4>Last run <span className={`status-pill ${runtime.status}`}>{runtime.status}</span></h4>
      <div className="muted small">{runtime.startAt}{runtime.endAt ? ` → ${runtime.endAt}` : ''} · {fmtCost(Number(runtime.cost ?? 0))}</div>
      {testHint && <p className="hint" data-testid="test-run-hint">A test run has no chat message to answer: this node answers the chat of the message that starts a run. Enable the workflow and send the bot {command ? <code>{command}</code> : 'its command'}, or choose "the chat id below" for a test.</p>}
      {error && <><h5>Error</h5><pre className="error-pre" data-testid="runtime-error">{error}</pre></>}
      {problem && <div className="warn-box" data-testid="output-problem">{problem}</div>}
      {undeclared && <p className="hint" data-testid="undeclared-variable">"{undeclared}" is not a variable of this workflow: declare it under Variables in the toolbar (a name, a type and a default), then run again.</p>}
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
            <span className="muted small" data-testid="run-cost">{fmtCost(r.cost)}</span>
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
              {app.runtime ? <RuntimeDetails runtime={app.runtime} mode={d?.mode} command={botCommand(d?.apps)} /> : <div className="panel muted">This node has not run.</div>}
            </>
          ) : (
            <div className="panel">
              <h3>Run</h3>
              <div className="muted small">Click a node for what it got, gave and cost.</div>
              <ul className="run-legend" data-testid="run-legend">{(d?.apps ?? []).map((a) => (
                <li key={a.instId} onClick={() => setSelected(a.instId)}><span className={`status-pill ${a.runtime?.status || 'none'}`}>{a.runtime?.status || 'not run'}</span>{a.name || a.instId}</li>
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
