import { memo, useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import {
  Background, Controls, MiniMap, ReactFlow, ReactFlowProvider, applyNodeChanges, useEdgesState, useReactFlow,
  type Connection, type NodeChange, type OnBeforeDelete, type Viewport,
} from '@xyflow/react';
import { ApiError, arrivedWorkflow, call, getWorkflow } from './api';
import { FAMILIES, TEMPLATES, labelOf } from './catalogue';
import {
  applyMeasured, autoLayout, checkWorkflow, freshId, fromCanvas, makeEdge, newApp, newWorkflow, nodeOfMessage, seedNode, toCanvas,
  type AppData, type FlowEdge, type FlowNode, type WorkflowData,
} from './graph';
import { MarksContext, edgeTypes, nodeTypes } from './nodes';
import { NodePanel } from './NodePanel';
import { ExprPaths, emptyReferences, fieldPaths } from './ExprInput';
import { RunsPanel, RuntimeDetails, botCommand, outputProblem, testRunProblem, useExecution } from './RunView';
import { VariablesPanel } from './Variables';

interface Snapshot { nodes: FlowNode[]; edges: FlowEdge[] }
const FIT = { padding: 0.2, maxZoom: 1 };
const NATURAL = { x: 40, y: 40, zoom: 1 };
type Notice = { kind: 'ok' | 'error' | 'warn' | 'info'; text: string } | null;

// What the canvas opens with: its nodes drawn with their connections in the first pass
// (graph.ts), the document as saved, and whether it fits into view.
function opening(doc: WorkflowData, stored: boolean) {
  const c = toCanvas(doc);
  const issues = checkWorkflow(doc);
  return {
    wf: doc, edges: c.edges, nodes: c.nodes.map((n) => seedNode(n, issues.get(n.id))),
    saved: stored ? JSON.stringify(fromCanvas(doc, c.nodes, c.edges)) : '',
    // A new or small graph at its natural size; a larger one fitted into view.
    fit: c.nodes.length > 3,
  };
}
type Opening = ReturnType<typeof opening>;

// sample: a workflow shown instead of a stored one, inert (the warm-up in canvas.tsx).
export function Editor(props: { id: number; go: (h: string) => void; sample?: WorkflowData }) {
  return <ReactFlowProvider><EditorInner {...props} /></ReactFlowProvider>;
}

function EditorInner({ id, go, sample }: { id: number; go: (h: string) => void; sample?: WorkflowData }) {
  const flow = useReactFlow();
  const flowRef = useRef(flow);
  flowRef.current = flow;
  // A document at hand (read ahead, new, the sample) is drawn in the first render. (It goes to the
  // canvas's store through its properties: a store made with the nodes would run every node's
  // selectors once for each property it then takes.)
  const [first] = useState<Opening | null>(() => {
    const doc = sample ?? (id ? arrivedWorkflow<WorkflowData>(id) : newWorkflow());
    return doc ? opening(doc, !!(id || sample)) : null;
  });
  const [wf, setWf] = useState<WorkflowData | null>(first?.wf ?? null);
  const [nodes, setNodes] = useState<FlowNode[]>(first?.nodes ?? []);
  const onNodesChange = useCallback((changes: NodeChange<FlowNode>[]) => setNodes((ns) => applyMeasured(changes, applyNodeChanges(changes, ns))), []);
  const [edges, setEdges, onEdgesChange] = useEdgesState<FlowEdge>(first?.edges ?? []);
  const [notice, setNotice] = useState<Notice>(null);
  const [serverIssues, setServerIssues] = useState<Map<string, string[]>>(new Map());
  const [side, setSide] = useState<'none' | 'runs' | 'variables' | 'settings'>(location.hash.includes('runs=1') ? 'runs' : 'none');
  const [testUid, setTestUid] = useState('');
  const [busy, setBusy] = useState('');
  const undo = useRef<Snapshot[]>([]);
  const redo = useRef<Snapshot[]>([]);
  const clip = useRef<Snapshot | null>(null);
  const saved = useRef(first?.saved ?? '');
  const wrapper = useRef<HTMLDivElement>(null);
  const fitOnOpen = useRef<boolean | null>(first?.fit ?? null);
  // The minimap, the controls and the dots come a frame after the nodes and connections: the
  // first frame of an opening holds the drawing only.
  const [chrome, setChrome] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setChrome(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    if (!notice || notice.kind === 'error') return;
    const t = setTimeout(() => setNotice(null), 4000);
    return () => clearTimeout(t);
  }, [notice]);

  const load = useCallback(async () => {
    try {
      const o = opening(id ? await getWorkflow<WorkflowData>(id) : newWorkflow(), !!id);
      saved.current = o.saved;
      setWf(o.wf);
      setNodes(o.nodes);
      setEdges(o.edges);
      undo.current = [];
      redo.current = [];
      // On opening the canvas fits as it measures the nodes (its fitView property), in the frame
      // that first shows them; a reload fits again.
      if (fitOnOpen.current === null) {
        fitOnOpen.current = o.fit;
      } else {
        const f = flowRef.current;
        setTimeout(() => (o.fit ? f.fitView(FIT) : f.setViewport(NATURAL)), 0);
      }
    } catch (e: any) {
      setNotice({ kind: 'error', text: e.message });
    }
  }, [id, setNodes, setEdges]);
  // Read when it was not at hand on opening.
  useEffect(() => { if (!first) load(); }, [first, load]);

  const doc = useMemo(() => (wf ? fromCanvas(wf, nodes, edges) : null), [wf, nodes, edges]);
  // Changes not saved yet: marked, and the browser asks before the page goes.
  const dirty = !!doc && JSON.stringify(doc) !== saved.current;
  useEffect(() => {
    if (!dirty) return;
    const f = (e: BeforeUnloadEvent) => { e.preventDefault(); e.returnValue = ''; };
    addEventListener('beforeunload', f);
    return () => removeEventListener('beforeunload', f);
  }, [dirty]);
  const issues = useMemo(() => {
    const m = doc ? checkWorkflow(doc) : new Map<string, string[]>();
    for (const [k, v] of serverIssues) m.set(k, [...(m.get(k) ?? []), ...v]);
    return m;
  }, [doc, serverIssues]);
  const run = useExecution(testUid ? { workflowId: doc?.workflowId ?? 0, uid: testUid, engine: doc?.engine ?? 'standard' } : null);
  const status = useMemo(() => new Map((run.data?.apps ?? []).filter((a) => a.runtime).map((a) => [a.instId, a.runtime.status as string])), [run.data]);
  // What the test run found at a node beside its status: an output that is no JSON.
  const marked = useMemo(() => {
    const m = new Map(issues);
    const drawn = new Map((doc?.apps ?? []).map((a) => [a.instId, a]));
    const command = botCommand(doc?.apps);
    for (const a of run.data?.apps ?? []) {
      const p = outputProblem(a.runtime) ?? testRunProblem(a.runtime, run.data?.mode, command);
      const empty = a.runtime?.parameters ? emptyReferences(drawn.get(a.instId)?.parameters ?? a.parameters, a.runtime.parameters) : [];
      const found = [...(p ? [p] : []), ...empty.map((r) => `${r} resolved to nothing in the test run`)];
      if (found.length) m.set(a.instId, [...(m.get(a.instId) ?? []), ...found]);
    }
    return m;
  }, [issues, run.data, doc]);
  // The field paths of the nodes' last outputs, for the "{{" menu: this page's test run, else
  // the run the stored workflow keeps.
  const paths = useMemo(() => {
    const m = new Map<string, string[]>();
    for (const a of doc?.apps ?? []) if (a.runtime?.output != null) m.set(a.instId, fieldPaths(a.runtime.output));
    for (const a of run.data?.apps ?? []) if (a.runtime?.output != null) m.set(a.instId, fieldPaths(a.runtime.output));
    return m;
  }, [doc, run.data]);
  const marks = useMemo(() => ({ issues: marked, status }), [marked, status]);

  // Every change of the graph keeps the state before it for undo.
  const snapshot = useCallback(() => {
    undo.current.push({ nodes: flow.getNodes() as FlowNode[], edges: flow.getEdges() as FlowEdge[] });
    if (undo.current.length > 200) undo.current.shift();
    redo.current = [];
  }, [flow]);
  const restore = (from: Snapshot[], to: Snapshot[]) => {
    const s = from.pop();
    if (!s) return;
    to.push({ nodes: flow.getNodes() as FlowNode[], edges: flow.getEdges() as FlowEdge[] });
    setNodes(s.nodes);
    setEdges(s.edges);
  };

  const addNode = useCallback((template: string, x: number, y: number) => {
    snapshot();
    const taken = new Set(flow.getNodes().map((n) => n.id));
    const nid = freshId(template, taken);
    const app = newApp(template, nid, x, y);
    setNodes((ns) => [...ns.map((n) => ({ ...n, selected: false })), { id: nid, type: 'app', position: { x, y }, data: { app }, selected: true }]);
  }, [flow, setNodes, snapshot]);

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const t = e.dataTransfer.getData('application/x-vireon-template');
    if (!t) return;
    const p = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    addNode(t, p.x - 90, p.y - 30);
  };
  const addAtCentre = (t: string) => {
    const r = wrapper.current!.getBoundingClientRect();
    const p = flow.screenToFlowPosition({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
    const n = flow.getNodes().length;
    addNode(t, p.x - 90 + (n % 5) * 12, p.y - 30 + (n % 5) * 12);
  };
  const picked = useRef(addAtCentre);
  picked.current = addAtCentre;
  const pick = useCallback((t: string) => picked.current(t), []);

  // A connection from a branch handle writes that branch; a plain one adds a successor.
  const onConnect = useCallback((c: Connection) => {
    if (!c.source || !c.target) return;
    snapshot();
    const label = c.sourceHandle && c.sourceHandle !== 'out' ? c.sourceHandle : '';
    setEdges((es) => {
      // A branch has one target: the edge that had this label loses it, and goes when that was its only one.
      const next = !label ? es : es.flatMap((e) => {
        if (e.source !== c.source || !e.data!.labels.includes(label)) return [e];
        const labels = e.data!.labels.filter((l) => l !== label);
        return labels.length ? [{ ...e, data: { ...e.data!, labels } }] : [];
      });
      const param = label === 'exception_branch';
      const existing = next.find((e) => e.source === c.source && e.target === c.target && (e.data!.inConnections || param));
      if (existing) {
        if (!label || existing.data!.labels.includes(label)) return next;
        return next.map((e) => (e === existing ? { ...e, data: { ...e.data!, labels: [...e.data!.labels, label] } } : e));
      }
      return [...next, makeEdge(c.source!, c.target!, label ? [label] : [], !param)];
    });
  }, [setEdges, snapshot]);

  const onBeforeDelete: OnBeforeDelete<FlowNode, FlowEdge> = async () => { snapshot(); return true; };

  const updateApp = (app: AppData) => {
    setNodes((ns) => ns.map((n) => (n.id === app.instId ? { ...n, data: { ...n.data, app } } : n)));
    if (serverIssues.size) setServerIssues(new Map());
  };
  const rename = (from: string, to: string) => {
    snapshot();
    const fix = (v: unknown) => (v === from ? to : v);
    setNodes((ns) => ns.map((n) => {
      const app = n.data.app;
      const params = app.parameters ? Object.fromEntries(Object.entries(app.parameters).map(([k, v]) => [k, k === 'prev_instid_list' && Array.isArray(v) ? v.map(fix) : fix(v)])) : app.parameters;
      const moved = n.id === from ? { ...app, instId: to } : app;
      return { ...n, id: n.id === from ? to : n.id, data: { ...n.data, app: { ...moved, parameters: params } } };
    }));
    setEdges((es) => es.map((e) => {
      const s = e.source === from ? to : e.source;
      const t = e.target === from ? to : e.target;
      return { ...e, source: s, target: t, id: `${s}->${t}${e.data?.inConnections ? '' : '#x'}` };
    }));
    if (wf && (wf.startAppInstId === from || wf.endAppInstId === from)) setWf({ ...wf, startAppInstId: fix(wf.startAppInstId) as string, endAppInstId: fix(wf.endAppInstId) as string });
  };

  const copy = () => {
    const sel = flow.getNodes().filter((n) => n.selected) as FlowNode[];
    const ids = new Set(sel.map((n) => n.id));
    clip.current = { nodes: sel, edges: (flow.getEdges() as FlowEdge[]).filter((e) => ids.has(e.source) && ids.has(e.target)) };
  };
  const paste = () => {
    const c = clip.current;
    if (!c?.nodes.length) return;
    snapshot();
    const taken = new Set(flow.getNodes().map((n) => n.id));
    const map = new Map<string, string>();
    for (const n of c.nodes) { const nid = freshId(n.data.app.template, taken); taken.add(nid); map.set(n.id, nid); }
    const fix = (v: unknown) => (typeof v === 'string' && map.has(v) ? map.get(v)! : v);
    const added: FlowNode[] = c.nodes.map((n) => {
      const nid = map.get(n.id)!;
      const params = n.data.app.parameters ? Object.fromEntries(Object.entries(n.data.app.parameters).map(([k, v]) => [k, fix(v)])) : null;
      const position = { x: n.position.x + 40, y: n.position.y + 40 };
      return { ...n, id: nid, selected: true, position, data: { app: { ...structuredClone(n.data.app), instId: nid, parameters: params, runtime: null, connections: [] } } };
    });
    const addedEdges = c.edges.map((e) => makeEdge(map.get(e.source)!, map.get(e.target)!, e.data!.labels, e.data!.inConnections));
    setNodes((ns) => [...ns.map((n) => ({ ...n, selected: false })), ...added]);
    setEdges((es) => [...es, ...addedEdges]);
  };

  useEffect(() => {
    if (sample) return;
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement;
      if (t.closest('input, textarea, select, .code, [contenteditable=true]')) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key.toLowerCase() === 'z' && !e.shiftKey) { e.preventDefault(); restore(undo.current, redo.current); }
      else if (mod && (e.key.toLowerCase() === 'y' || (e.key.toLowerCase() === 'z' && e.shiftKey))) { e.preventDefault(); restore(redo.current, undo.current); }
      else if (mod && e.key.toLowerCase() === 'c') copy();
      else if (mod && e.key.toLowerCase() === 'v') { e.preventDefault(); paste(); }
      else if (mod && e.key.toLowerCase() === 's') { e.preventDefault(); save(); }
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  });

  const showServerError = (e: any) => {
    const msg = e instanceof ApiError ? e.message : String(e?.message ?? e);
    const at = doc ? nodeOfMessage(doc, msg) : undefined;
    setServerIssues(new Map([[at ?? '', [msg]]]));
    setNotice({ kind: 'error', text: msg });
  };

  async function save() {
    if (!doc || busy) return;
    const local = checkWorkflow(doc);
    if (local.size) return setNotice({ kind: 'error', text: 'Fix the marked problems before saving.' });
    setBusy('save');
    setServerIssues(new Map());
    try {
      if (!doc.workflowId) {
        try {
          const r = await call<{ id: number }>('/workflow/create', doc);
          setNotice({ kind: 'ok', text: 'Saved' });
          saved.current = JSON.stringify(doc);
          go(`/workflow/${r.id}`);
        } catch (e: any) {
          // An error after the commit: the workflow is stored; open the stored one.
          if (e instanceof ApiError && e.code === 'internalError') {
            const found = await call<{ list: { id: number; name: string }[] | null }>('/workflow/list', { keyword: doc.name, limit: 20 });
            const hit = (found.list ?? []).filter((w) => w.name === doc.name).sort((a, b) => b.id - a.id)[0];
            if (hit) { go(`/workflow/${hit.id}`); return; }
          }
          throw e;
        }
      } else {
        try {
          await call('/workflow/modify', doc);
          saved.current = JSON.stringify(doc);
          setWf(doc);
          setNotice({ kind: 'ok', text: 'Saved' });
        } catch (e: any) {
          if (e instanceof ApiError && e.code === 'internalError') {
            await load();
            setNotice({ kind: 'warn', text: `Saved, but: ${e.message}` });
            return;
          }
          throw e;
        }
      }
    } catch (e) {
      showServerError(e);
    } finally {
      setBusy('');
    }
  }

  const test = async (range?: { start?: string; end?: string }) => {
    if (!doc || busy) return;
    const local = checkWorkflow(doc);
    if (local.size) return setNotice({ kind: 'error', text: 'Fix the marked problems before testing.' });
    setBusy('test');
    try {
      const body = { ...doc, startAppInstId: range?.start ?? doc.startAppInstId, endAppInstId: range?.end ?? doc.endAppInstId };
      const r = await call<{ uid: string }>('/workflow/test', body);
      setTestUid(r.uid);
      setNotice({ kind: 'info', text: 'Test started' });
    } catch (e) {
      showServerError(e);
    } finally {
      setBusy('');
    }
  };
  const runSaved = async () => {
    if (!doc?.workflowId) return setNotice({ kind: 'warn', text: 'Save the workflow first: a run uses the stored version.' });
    try {
      await call('/workflow/run', { id: doc.workflowId });
      setNotice({ kind: 'ok', text: 'Run started' });
      setSide('runs');
    } catch (e) {
      showServerError(e);
    }
  };

  // Whether the stored workflow is enabled (the list carries the flag; the document does not).
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const storedName = () => { try { return JSON.parse(saved.current || '{}').name ?? wf?.name ?? ''; } catch { return wf?.name ?? ''; } };
  const readEnabled = useCallback(async (wid: number, name: string) => {
    try {
      const r = await call<{ list: { id: number; enabled: boolean }[] | null }>('/workflow/list', { keyword: name, limit: 100 });
      setEnabled(r.list?.find((w) => w.id === wid)?.enabled ?? null);
    } catch { setEnabled(null); }
  }, []);
  const haveDoc = !!wf;
  useEffect(() => { if (!sample && id && haveDoc) readEnabled(id, storedName()); }, [id, sample, readEnabled, haveDoc]);
  const flipEnabled = async () => {
    if (!doc?.workflowId) return;
    try {
      await call('/workflow/enabled', { id: doc.workflowId });
      setNotice({ kind: 'ok', text: enabled ? 'Disabled: its trigger no longer starts it' : dirty ? 'Enabled: the saved version runs; save to use your changes' : 'Enabled: its trigger starts it' });
    } catch (e) {
      showServerError(e);
    }
    readEnabled(doc.workflowId, storedName());
  };

  // The definition as a file, in the form the list's Import reads (the workflow as shown,
  // changes not saved included).
  const exportFile = () => {
    if (!doc) return;
    const url = URL.createObjectURL(new Blob([JSON.stringify(doc, null, 2) + '\n'], { type: 'application/json' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `${(doc.name || 'workflow').replace(/[\\/:*?"<>|]+/g, '_')}.json`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  const selected = nodes.filter((n) => n.selected);
  const one = selected.length === 1 ? selected[0] : null;
  const upstream = useMemo(() => {
    if (!one) return [];
    const seen = new Set<string>();
    const walk = (id: string) => edges.filter((e) => e.target === id).forEach((e) => { if (!seen.has(e.source)) { seen.add(e.source); walk(e.source); } });
    walk(one.id);
    return [...seen];
  }, [one, edges]);
  // A side panel narrows the canvas: a graph that was wholly in view is fitted into what is left;
  // else the nodes the panel would hide come back into view (the chosen one first), as far as
  // the graph's left end allows. Closing the panel gives the view back unless it was moved.
  const chosen = useRef<string | undefined>(undefined);
  chosen.current = one?.id;
  useEffect(() => {
    const el = wrapper.current;
    if (!el || sample) return;
    let width = el.clientWidth;
    let undo: { before: Viewport; after: Viewport } | null = null;
    const same = (a: Viewport, b: Viewport) => Math.abs(a.x - b.x) < 0.5 && Math.abs(a.y - b.y) < 0.5 && Math.abs(a.zoom - b.zoom) < 1e-3;
    const watch = new ResizeObserver(() => {
      const w = el.clientWidth, old = width;
      width = w;
      if (w === old) return;
      const f = flowRef.current, vp = f.getViewport();
      if (w > old) {
        if (undo && same(vp, undo.after)) f.setViewport(undo.before);
        undo = null;
        return;
      }
      const all = f.getNodes();
      if (!all.length || !old) return;
      const M = 24;
      const screen = (ns: typeof all) => { const b = f.getNodesBounds(ns); return [b.x * vp.zoom + vp.x, (b.x + b.width) * vp.zoom + vp.x]; };
      const [left, right] = screen(all);
      let next: Viewport | null = null;
      if (left >= 0 && right <= old && right - left > w - 2 * M) {
        const b = f.getNodesBounds(all);
        const zoom = Math.max(0.1, (vp.zoom * (w - 2 * M)) / (right - left));
        const cy = b.y + b.height / 2;
        next = { x: M - b.x * zoom, y: cy * vp.zoom + vp.y - cy * zoom, zoom };
      } else {
        let dx = Math.min(Math.max(0, right - (w - M)), Math.max(0, left - M));
        const node = chosen.current ? f.getNode(chosen.current) : undefined;
        if (node) {
          const [l, r] = screen([node]);
          dx = Math.max(dx, Math.min(r - (w - M), l - M));
        }
        if (dx > 0) next = { ...vp, x: vp.x - dx };
      }
      if (next) {
        undo = { before: vp, after: next };
        f.setViewport(next);
      }
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [haveDoc, sample]);
  const runtime = one ? run.data?.apps?.find((a) => a.instId === one.id)?.runtime : null;
  const ids = useMemo(() => new Set(nodes.map((n) => n.id)), [nodes]);
  // The workflow's variables for the fields' "{{" hints, read once a node is chosen and again
  // when the variables panel closes.
  const [variables, setVariables] = useState<string[]>([]);
  const savedId = wf?.workflowId ?? 0;
  const wantVariables = !!one && savedId > 0 && side !== 'variables';
  useEffect(() => {
    if (!wantVariables) return;
    // The declarations the server lists for the workflow and the variables of its panel.
    const none = { list: [] };
    Promise.all([
      call<{ list: { variableName: string }[] | null }>('/workflow/variable_list', { workflowId: savedId }).catch(() => none),
      call<{ list: { variableKey: string }[] | null }>('/local_variable/list', { workflowId: savedId }).catch(() => none),
    ]).then(([declared, own]) => setVariables([...new Set([...(declared.list ?? []).map((v: any) => v.variableName), ...(own.list ?? []).map((v: any) => v.variableKey)])]));
  }, [wantVariables, savedId]);

  if (!wf || !doc) return <div className="page empty">{notice?.text ?? 'Loading…'}</div>;
  const global = issues.get('');
  return (
    <div className="editor">
      <div className="toolbar">
        <a href="#/" className="ghost back" aria-label="Back to the list"
          onClick={(e) => { if (dirty && !confirm('Leave without saving your changes?')) e.preventDefault(); }}>←</a>
        <input className="title-input" value={wf.name} onChange={(e) => setWf({ ...wf, name: e.target.value })} aria-label="Workflow name" />
        <span className={`tag ${wf.engine}`}>{wf.engine}</span>
        {!wf.workflowId ? <span className="muted small">not saved</span> : dirty && <span className="dirty" data-testid="dirty">unsaved changes</span>}
        {wf.workflowId > 0 && enabled !== null && (
          <label className="switch-label" title={enabled ? 'Its trigger starts it' : 'Disabled: its trigger does not start it, its endpoint and form answer "Not Enable"'}>
            <span className="switch"><input type="checkbox" checked={enabled} onChange={flipEnabled} aria-label="Enabled" data-testid="workflow-enabled" /><span /></span>
            <span className={enabled ? 'small' : 'small muted'} data-testid="enabled-state">{enabled ? 'enabled' : 'disabled'}</span>
          </label>
        )}
        <div className="spacer" />
        {notice && <span className={`notice ${notice.kind}`} role="status" data-testid="notice" onClick={() => setNotice(null)}>{notice.text}</span>}
        <button onClick={exportFile} title="Save the definition to a file, to import it elsewhere">Export</button>
        <button onClick={() => setSide(side === 'settings' ? 'none' : 'settings')}>Settings</button>
        <button onClick={() => setSide(side === 'variables' ? 'none' : 'variables')} disabled={!wf.workflowId} title={wf.workflowId ? '' : 'save first'}>Variables</button>
        <button onClick={() => setSide(side === 'runs' ? 'none' : 'runs')} disabled={!wf.workflowId}>Runs</button>
        <button onClick={() => test()} disabled={!!busy}>Test</button>
        <button onClick={runSaved} disabled={!wf.workflowId}>Run</button>
        <button className="primary" onClick={save} disabled={!!busy}>{busy === 'save' ? 'Saving…' : 'Save'}</button>
      </div>
      {global && <div className="error-box slim" role="alert">{global.join(' · ')}</div>}
      {testUid && (
        <div className={`runbar st-${run.data?.status ?? 'todo'}`} data-testid="test-run">
          Test run <code>{testUid}</code>: <b data-testid="test-status">{run.data?.status ?? 'todo'}</b>
          {run.error && <span className="muted"> · {run.error}</span>}
          <div className="spacer" />
          <button className="ghost" onClick={() => go(`/execution/${doc.workflowId}/${testUid}/${doc.engine}`)}>Open run</button>
          <button className="ghost" onClick={() => setTestUid('')}>Clear</button>
        </div>
      )}
      <div className="editor-body">
        <Palette onPick={pick} />
        <div className="canvas" ref={wrapper} onDrop={onDrop} onDragOver={(e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'move'; }}>
          <MarksContext.Provider value={marks}>
            <ReactFlow nodes={nodes} edges={edges} onNodesChange={onNodesChange} onEdgesChange={onEdgesChange}
              onConnect={onConnect} onBeforeDelete={onBeforeDelete} onNodeDragStart={snapshot}
              nodeTypes={nodeTypes} edgeTypes={edgeTypes} deleteKeyCode={['Delete', 'Backspace']} multiSelectionKeyCode={['Shift', 'Meta', 'Control']}
              minZoom={0.1} maxZoom={2} proOptions={{ hideAttribution: true }} defaultEdgeOptions={{ type: 'labelled' }}
              fitView={!!fitOnOpen.current} fitViewOptions={FIT} defaultViewport={NATURAL}
              isValidConnection={(c) => c.source !== c.target}>
              {chrome && <Background gap={20} size={1} color="#dfe3ea" />}
              {chrome && <MiniMap pannable zoomable nodeStrokeWidth={3} nodeColor={(n) => (status.get(n.id) ? `var(--st-${status.get(n.id)})` : '#c7cfdb')} />}
              {chrome && <Controls showInteractive={false} />}
            </ReactFlow>
          </MarksContext.Provider>
          <div className="canvas-tools">
            <button title="Undo (Ctrl+Z)" onClick={() => restore(undo.current, redo.current)}>Undo</button>
            <button title="Redo (Ctrl+Y)" onClick={() => restore(redo.current, undo.current)}>Redo</button>
            <button title="Arrange the nodes in layers" onClick={() => { snapshot(); setNodes(autoLayout(flow.getNodes() as FlowNode[], edges)); setTimeout(() => flow.fitView({ padding: 0.2 }), 50); }}>Auto-layout</button>
            {one && <button onClick={() => test({ start: one.id })} title="Test from the selected node">Test from here</button>}
            {one && <button onClick={() => test({ end: one.id })} title="Test up to the selected node">Test to here</button>}
          </div>
          {nodes.length <= 1 && <div className="canvas-hint">Drag nodes from the left; connect a node's right handle to another node's left. Branching nodes have a handle per branch.</div>}
        </div>
        {one && side === 'none' && (
          // A node's panel opens at its top, not at the scroll of the one shown before.
          <div className="side" key={one.id} data-testid="side">
            <ExprPaths.Provider value={paths}>
            <NodePanel key={one.id} app={one.data.app} ids={ids} upstream={upstream} onChange={updateApp} onRename={rename}
              workflowId={wf.workflowId} variables={variables}
              onClose={() => setNodes((ns) => ns.map((n) => ({ ...n, selected: false })))} />
            </ExprPaths.Provider>
            {(one.data.app.template === 'form-task' || one.data.app.template === 'form-trigger') && wf.workflowId > 0 && (
              <p className="panel-link"><a href={`#/form_design?workflow_id=${wf.workflowId}&inst_id=${encodeURIComponent(one.id)}`}>Design the form</a></p>
            )}
            {runtime && <RuntimeDetails runtime={runtime} mode={run.data?.mode} command={botCommand(doc.apps)} />}
          </div>
        )}
        {side === 'settings' && <Settings wf={wf} nodes={nodes} onChange={setWf} onClose={() => setSide('none')} />}
        {side === 'runs' && wf.workflowId > 0 && <RunsPanel workflowId={wf.workflowId} go={go} onClose={() => setSide('none')} />}
        {side === 'variables' && wf.workflowId > 0 && <VariablesPanel workflowId={wf.workflowId} onClose={() => setSide('none')} />}
      </div>
    </div>
  );
}

// The templates to drag onto the canvas, by family. Drawn again only when its filter changes, not
// at every change of the graph.
const Palette = memo(function Palette({ onPick }: { onPick: (template: string) => void }) {
  const [filter, setFilter] = useState('');
  const q = filter.toLowerCase();
  return (
    <aside className="palette" data-testid="palette">
      <input placeholder="Find a node" value={filter} onChange={(e) => setFilter(e.target.value)} aria-label="Find a node" />
      {FAMILIES.map((f) => {
        const items = TEMPLATES.filter((t) => t.family === f && (!q || t.label.toLowerCase().includes(q) || t.template.toLowerCase().includes(q)));
        if (!items.length) return null;
        return (
          <div key={f} className="family">
            <div className="family-name">{f}</div>
            {items.map((t) => (
              <div key={t.template} className={`palette-item fam-${f.replace(/\W+/g, '-').toLowerCase()}`} draggable title={t.desc}
                data-testid={`palette-${t.template}`}
                onDragStart={(e) => { e.dataTransfer.setData('application/x-vireon-template', t.template); e.dataTransfer.effectAllowed = 'move'; }}
                onDoubleClick={() => onPick(t.template)}>
                <span className="fam-dot" />{t.label}
              </div>
            ))}
          </div>
        );
      })}
      <p className="muted small">Drag onto the canvas, or double-click.</p>
    </aside>
  );
});

// Publishing the saved workflow into the template catalogue: only the template hub keeps it, any
// other server answers without doing anything.
function PublishTemplate({ workflowId }: { workflowId: number }) {
  const [lang, setLang] = useState('en');
  const [note, setNote] = useState<{ text: string; failed: boolean } | null>(null);
  const publish = async () => {
    setNote(null);
    try {
      await call('/workflow/publish', { id: workflowId, lang });
      setNote({ text: 'Sent to the template catalogue (kept where this server is the template hub).', failed: false });
    } catch (e: any) { setNote({ text: e.message, failed: true }); }
  };
  return (
    <>
      <h4>Template</h4>
      <div className="grid2">
        <label>Language<select value={lang} onChange={(e) => setLang(e.target.value)} aria-label="Template language"><option value="en">English</option><option value="zh">Chinese</option></select></label>
        <div className="field"><span>&nbsp;</span><button onClick={publish}>Publish as template</button></div>
      </div>
      {note && <div className={note.failed ? 'field-error' : 'muted small'} data-testid="publish-note">{note.text}</div>}
    </>
  );
}

function Settings({ wf, nodes, onChange, onClose }: { wf: WorkflowData; nodes: FlowNode[]; onChange: (w: WorkflowData) => void; onClose: () => void }) {
  const [engines, setEngines] = useState<{ label: string; value: string; desc: string }[]>([]);
  useEffect(() => { call<{ list: any[] }>('/workflow/engines').then((r) => setEngines(r.list ?? [])).catch(() => {}); }, []);
  const options = nodes.map((n) => <option key={n.id} value={n.id}>{n.data.app.name || n.id} ({n.id})</option>);
  return (
    <aside className="side panel" data-testid="settings">
      <div className="panel-head"><h3>Workflow settings</h3><button className="ghost icon" onClick={onClose} aria-label="Close">×</button></div>
      <label>Name<input value={wf.name} onChange={(e) => onChange({ ...wf, name: e.target.value })} /></label>
      <label>Description<textarea rows={3} value={wf.desc ?? ''} onChange={(e) => onChange({ ...wf, desc: e.target.value })} /></label>
      <label>Engine
        <select value={wf.engine} onChange={(e) => onChange({ ...wf, engine: e.target.value })}>
          {(engines.length ? engines : [{ value: 'standard', label: 'Standard Workflow', desc: '' }, { value: 'fast', label: 'Fast Workflow', desc: '' }])
            .map((e) => <option key={e.value} value={e.value}>{e.label}</option>)}
        </select>
      </label>
      <p className="muted small">{engines.find((e) => e.value === wf.engine)?.desc}</p>
      <h4>Test runs</h4>
      <label>Start at<select value={wf.startAppInstId} onChange={(e) => onChange({ ...wf, startAppInstId: e.target.value })}><option value="">the trigger</option>{options}</select></label>
      <label>End after<select value={wf.endAppInstId} onChange={(e) => onChange({ ...wf, endAppInstId: e.target.value })}><option value="">the last node</option>{options}</select></label>
      <p className="muted small">Start and end apply to tests; saved workflows always run from their trigger.</p>
      <p className="muted small">Templates in use: {[...new Set(nodes.map((n) => labelOf(n.data.app.template)))].join(', ')}</p>
      {wf.workflowId > 0 && <PublishTemplate workflowId={wf.workflowId} />}
    </aside>
  );
}
