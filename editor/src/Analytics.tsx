import { useEffect, useState } from 'react';
import { ApiError, call, getWorkflow } from './api';
import { BarChart, Stat, type DaySeries } from './BarChart';
import { labelOf } from './catalogue';
import type { WorkflowData } from './graph';

// What the analytics routes serve: runs per day (all workflows or one), the figures of one
// workflow's nodes, and the places that called a published API workflow.
interface Daily { dates: string[] | null; doneCounts: number[] | null; errorCounts: number[] | null; totalDone: number; totalError: number; workflowId?: number; name?: string }
interface Geo { list: { name: string; value: number }[] | null; name: string; notice: string; workflowId: number; pieceValue: number }
interface Running { nodeIdToDoingCnt: Record<string, number>; nodeIdToCost: Record<string, number>; nodeIdToColor: Record<string, string> }
interface NodeFigures { id: string; name: string; template: string; finished: number; running: number; error: number; min: number; max: number; avg: number; doing?: number; color?: string }

export const RANGES = ['7', '30', '90', '180'];

// Requests a few at a time, so that a large graph does not flood the server.
async function inBatches<T, R>(items: T[], f: (t: T) => Promise<R>, size = 6): Promise<R[]> {
  const out: R[] = [];
  for (let i = 0; i < items.length; i += size) out.push(...(await Promise.all(items.slice(i, i + size).map(f))));
  return out;
}

export default function Analytics({ go, workflowId, range }: { go: (h: string) => void; workflowId: number; range: string }) {
  const [workflows, setWorkflows] = useState<{ value: number; label: string }[]>([]);
  const [daily, setDaily] = useState<Daily | null>(null);
  const [geo, setGeo] = useState<Geo | null>(null);
  const [nodes, setNodes] = useState<NodeFigures[] | null>(null);
  const [nodeNote, setNodeNote] = useState('');
  const [error, setError] = useState('');
  const pick = (w: number, r: string) => go(`/analytics?workflow=${w}&range=${r}`);

  useEffect(() => {
    call<{ list: { value: number; label: string }[] | null }>('/workflow/total_list', { triggerApps: [] })
      .then((r) => setWorkflows(r.list ?? [])).catch((e) => setError(e.message));
  }, []);

  useEffect(() => {
    let live = true;
    setDaily(null); setGeo(null);
    const body = { workflowId, dateRange: range };
    (workflowId ? call<Daily>('/workflow/daily_exec_count', body) : call<Daily>('/workflow/daily_total_exec_count', body))
      .then((d) => live && setDaily(d)).catch((e) => live && setError(e.message));
    call<Geo>('/api/geo_country_count', body).then((g) => live && setGeo(g)).catch((e) => live && setError(e.message));
    return () => { live = false; };
  }, [workflowId, range]);

  useEffect(() => {
    let live = true;
    setNodes(null); setNodeNote('');
    if (!workflowId) return;
    (async () => {
      const wf = await getWorkflow<WorkflowData>(workflowId);
      const apps = wf.apps ?? [];
      let running: Running | null = null;
      try {
        running = await call<Running>('/workflow/running_appinst_count', { workflowId });
      } catch (e) {
        if (!(e instanceof ApiError)) throw e;
        if (live) setNodeNote(e.message === 'Only support standard workflow' ? 'Live counts and heat colours are kept for standard workflows only.' : e.message);
      }
      const rows = await inBatches(apps, async (a) => {
        const body = { workflowId, nodeId: a.instId };
        const [st, cost] = await Promise.all([
          call<{ finished: number; running: number; error: number }>('/workflow/appinst_status_info', body),
          call<{ min: number; max: number; avg: number }>('/workflow/appinst_cost_info', body),
        ]);
        return { id: a.instId, name: a.name, template: a.template, ...st, ...cost,
          doing: running?.nodeIdToDoingCnt?.[a.instId], color: running?.nodeIdToColor?.[a.instId] };
      });
      if (live) setNodes(rows);
    })().catch((e) => live && setError(e.message));
    return () => { live = false; };
  }, [workflowId]);

  const series: DaySeries | null = daily && { dates: daily.dates ?? [], done: daily.doneCounts ?? [], error: daily.errorCounts ?? [] };
  const total = daily ? daily.totalDone + daily.totalError : 0;
  const chosenName = workflowId ? (workflows.find((w) => w.value === workflowId)?.label ?? daily?.name ?? `#${workflowId}`) : '';

  return (
    <div className="page analytics" data-testid="analytics">
      <div className="page-head">
        <h2>Analytics</h2>
        <select className="narrow" aria-label="Workflow" value={workflowId} onChange={(e) => pick(Number(e.target.value), range)}>
          <option value={0}>All workflows</option>
          {workflows.map((w) => <option key={w.value} value={w.value}>{w.label || `#${w.value}`}</option>)}
        </select>
        <div className="segmented" role="group" aria-label="Days">
          {RANGES.map((r) => <button key={r} className={r === range ? 'on' : ''} onClick={() => pick(workflowId, r)}>{r} days</button>)}
        </div>
        <div className="spacer" />
        {workflowId > 0 && <a href={`#/workflow/${workflowId}`}>Open workflow</a>}
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}

      <div className="kpis">
        <Stat label="Runs" value={daily ? total : null} testid="stat-runs" />
        <Stat label="Done" value={daily?.totalDone ?? null} className="k-done" testid="stat-done" />
        <Stat label="Failed" value={daily?.totalError ?? null} className="k-error" testid="stat-failed" />
        <Stat label="Success rate" value={daily ? (total ? `${Math.round((100 * daily.totalDone) / total)} %` : '–') : null} />
      </div>

      <section className="card box">
        <div className="box-head"><h3>Runs per day</h3><span className="muted small">{chosenName || 'all workflows'} · last {range} days</span>
          <div className="spacer" /><span className="legend"><i className="b-done" />done <i className="b-error" />failed</span></div>
        {series ? <BarChart series={series} /> : <div className="muted small pad">Loading…</div>}
      </section>

      <div className="two">
        <section className="card box" data-testid="node-figures">
          <div className="box-head"><h3>Nodes</h3>{chosenName && <span className="muted small">{chosenName}</span>}</div>
          {!workflowId && <p className="muted small pad">Choose a workflow above to see the runs, errors and run times of its nodes.</p>}
          {workflowId > 0 && !nodes && <div className="muted small pad">Loading…</div>}
          {nodes && <NodeTable nodes={nodes} />}
          {nodeNote && <p className="muted small pad">{nodeNote}</p>}
        </section>
        <section className="card box" data-testid="places">
          <div className="box-head"><h3>Callers' places</h3>{geo?.name && <span className="muted small">{geo.name}</span>}</div>
          {geo ? <Places geo={geo} /> : <div className="muted small pad">Loading…</div>}
        </section>
      </div>
    </div>
  );
}

function NodeTable({ nodes }: { nodes: NodeFigures[] }) {
  const top = Math.max(1, ...nodes.map((n) => n.avg));
  if (!nodes.length) return <p className="muted small pad">This workflow has no nodes.</p>;
  return (
    <table className="list flat">
      <thead><tr><th>Node</th><th className="num">Done</th><th className="num">Running</th><th className="num">Failed</th><th>Average run time</th></tr></thead>
      <tbody>
        {nodes.map((n) => (
          <tr key={n.id} data-testid={`figures-${n.id}`}>
            <td><div className="name">{n.name || n.id}</div><div className="muted small">{labelOf(n.template)} · <code>{n.id}</code></div></td>
            <td className="num">{n.finished}</td>
            <td className="num">{n.running}{n.doing ? <span className="muted small"> ({n.doing} now)</span> : null}</td>
            <td className={`num ${n.error ? 'k-error' : ''}`}>{n.error}</td>
            <td className="cost"><div className="cost-cell">
              <div className="cost-bar"><span style={{ width: `${(100 * n.avg) / top}%`, background: n.color ?? 'var(--accent)' }} /></div>
              <span className="small" title={`min ${n.min} ms · max ${n.max} ms`}>{n.avg} ms</span>
            </div></td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Places({ geo }: { geo: Geo }) {
  const called = (geo.list ?? []).filter((c) => c.value > 0 && c.name).sort((a, b) => b.value - a.value);
  const top = Math.max(1, ...called.map((c) => c.value));
  return (
    <>
      {!geo.workflowId && <p className="muted small pad">No published API workflow yet: the places of its callers show here.</p>}
      {geo.workflowId > 0 && !called.length && <p className="muted small pad">No calls from a known place in this range.</p>}
      {called.length > 0 && (
        <ul className="places">
          {called.slice(0, 15).map((c) => (
            <li key={c.name}><span className="place">{c.name}</span><span className="place-bar"><span style={{ width: `${(100 * c.value) / top}%` }} /></span><b>{c.value}</b></li>
          ))}
          {called.length > 15 && <li className="muted small">and {called.length - 15} more</li>}
        </ul>
      )}
      {geo.notice && <p className="geo-notice small">{geo.notice.split(/<br\s*\/?>/i).map((l, i) => <span key={i}>{l.trim()}<br /></span>)}</p>}
    </>
  );
}
