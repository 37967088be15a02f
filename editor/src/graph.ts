// The workflow document and the canvas's nodes and edges, each way. A node keeps the whole
// record it was read from, so a round trip changes only what the canvas changed.
import type { Edge, Node, NodeChange, Position } from '@xyflow/react';
import { branchesOf, defaultParameters, fansOut, isKnown, isTrigger, labelOf, standardOnly } from './catalogue';

export type Json = any;
export interface AppData { instId: string; name: string; template: string; positions: number[]; connections: string[] | null; parameters: Record<string, Json> | null; [k: string]: Json }
export interface WorkflowData { workflowId: number; name: string; desc: string; engine: string; startAppInstId: string; endAppInstId: string; apps: AppData[] | null; [k: string]: Json }

export interface NodeData { app: AppData; issues?: string[]; status?: string; [k: string]: unknown }
export type FlowNode = Node<NodeData>;
export interface EdgeData { labels: string[]; inConnections: boolean; [k: string]: unknown }
export type FlowEdge = Edge<EdgeData>;

export const ID_RULE = /^[A-Za-z0-9_-]+$/;

const PARAM_ONLY = 'exception_branch';

export function toCanvas(wf: WorkflowData): { nodes: FlowNode[]; edges: FlowEdge[] } {
  const apps = wf.apps ?? [];
  const nodes: FlowNode[] = apps.map((app) => ({
    id: app.instId,
    type: 'app',
    position: { x: app.positions?.[0] ?? 0, y: app.positions?.[1] ?? 0 },
    data: { app },
  }));
  const edges: FlowEdge[] = [];
  for (const app of apps) {
    const params = app.parameters ?? {};
    const branches = branchesOf(app.template);
    for (const target of app.connections ?? []) {
      const labels = branches.filter((b) => params[b] === target);
      edges.push(makeEdge(app.instId, target, labels, true));
    }
    const ex = params[PARAM_ONLY];
    if (typeof ex === 'string' && ex && !(app.connections ?? []).includes(ex)) edges.push(makeEdge(app.instId, ex, [PARAM_ONLY], false));
    else if (typeof ex === 'string' && ex) {
      const e = edges.find((x) => x.source === app.instId && x.target === ex);
      if (e) e.data!.labels.push(PARAM_ONLY);
    }
  }
  return { nodes, edges };
}

// Whether a node shows the handle of its error branch.
export const catchesErrors = (app: AppData) => app.errorHandler?.operation === 'catch' || !!app.parameters?.exception_branch;

// The size and handle places a node is drawn with (styles.css: .app-node, its three lines, the
// issue notes and the branch rows), given before the canvas has measured it: the library then
// draws the connections with the nodes in the first pass instead of a pass after measuring them.
// Its measurement corrects whatever the fonts of a browser make of it.
const NODE_WIDTH = 164;
const BODY = 60; // border, padding, head, name and id lines
const ISSUES = 14; // the notes' margin and padding
const ISSUE_LINE = 13;
const ISSUE_CHARS = 21; // characters of a wrapped note line, about
const BRANCHES = 11; // the branch rows' margin, rule and padding
const BRANCH_ROW = 15;
const HANDLE = 10;
type NodeHandle = NonNullable<Node['handles']>[number];
export function seedNode(node: FlowNode, issues: string[] = []): FlowNode {
  const app = node.data.app;
  const branches = branchesOf(app.template);
  const lines = issues.reduce((n, m) => n + Math.max(1, Math.ceil(m.length / ISSUE_CHARS)), 0);
  const top = BODY + (issues.length ? ISSUES + lines * ISSUE_LINE : 0);
  const height = top + (branches.length ? BRANCHES + branches.length * BRANCH_ROW : 0);
  const at = (id: string, type: 'source' | 'target', position: string, x: number, y: number): NodeHandle =>
    ({ id, type, position: position as Position, x, y, width: HANDLE, height: HANDLE });
  const middle = (height - HANDLE) / 2;
  const handles = [at('in', 'target', 'left', -HANDLE / 2, middle)];
  if (!branches.length) handles.push(at('out', 'source', 'right', NODE_WIDTH - HANDLE / 2, middle));
  // The first row starts 2 px below the body's height: the rows' margin, rule and padding less
  // the body's own bottom padding and border.
  branches.forEach((b, i) => handles.push(at(b, 'source', 'right', NODE_WIDTH, top + 2 + i * BRANCH_ROW + (BRANCH_ROW - HANDLE) / 2)));
  if (catchesErrors(app)) handles.push(at(PARAM_ONLY, 'source', 'bottom', (NODE_WIDTH - HANDLE) / 2, height - HANDLE / 2));
  return { ...node, initialWidth: NODE_WIDTH, initialHeight: height, handles };
}

// The nodes after the canvas's changes. A measured node loses its seeded handles: the library
// would take them over the measured ones at every later change of the node.
export function applyMeasured(changes: NodeChange<FlowNode>[], nodes: FlowNode[]): FlowNode[] {
  if (!changes.some((c) => c.type === 'dimensions')) return nodes;
  return nodes.map((n) => {
    if (!n.handles || !n.measured?.width) return n;
    const { handles: _, ...rest } = n;
    return rest;
  });
}

export function makeEdge(source: string, target: string, labels: string[], inConnections: boolean): FlowEdge {
  return {
    id: `${source}->${target}${inConnections ? '' : '#x'}`,
    source,
    target,
    sourceHandle: labels.length && labels[0] !== PARAM_ONLY ? labels[0] : labels[0] === PARAM_ONLY ? PARAM_ONLY : 'out',
    targetHandle: 'in',
    type: 'labelled',
    data: { labels, inConnections },
  };
}

// The document of the canvas. base holds the workflow's own keys; every node's record is kept and
// only its positions, connections and branch parameters are written from the canvas.
export function fromCanvas(base: WorkflowData, nodes: FlowNode[], edges: FlowEdge[]): WorkflowData {
  const apps = nodes.map((n) => {
    const app: AppData = { ...n.data.app };
    const out = edges.filter((e) => e.source === n.id);
    const conns = out.filter((e) => e.data?.inConnections).map((e) => e.target);
    const old = app.connections;
    app.connections = old === null && conns.length === 0 ? null : conns;
    const p = app.positions;
    if (!(Array.isArray(p) && p.length === 2 && p[0] === n.position.x && p[1] === n.position.y)) app.positions = [round(n.position.x), round(n.position.y)];
    const keys = [...branchesOf(app.template), PARAM_ONLY];
    let params = app.parameters;
    for (const key of keys) {
      const e = out.find((x) => x.data?.labels.includes(key));
      const had = params != null && key in params;
      if (!e && !had) continue;
      const value = e ? e.target : '';
      if (params?.[key] === value) continue;
      params = { ...(params ?? {}), [key]: value };
    }
    app.parameters = params;
    return app;
  });
  return { ...base, apps };
}

const round = (v: number) => Math.round(v * 100) / 100;

export function newApp(template: string, id: string, x: number, y: number): AppData {
  return {
    index: 0, loopIndex: 0, instId: id, name: labelOf(template), desc: '', template,
    positions: [round(x), round(y)], connections: [], parameters: defaultParameters(template), isInLoop: false,
    errorHandler: { operation: 'stop', retryCount: 0, retryInterval: 0 },
    loopHandler: { loopType: '', maxIteration: 0, stopCond: { index: 0, type: '', value1: '', operation: '', value2: '' } },
    isIgnore: false, enableDistributedLock: false, eventGateway: '', runtime: null,
  };
}

export function newWorkflow(): WorkflowData {
  return {
    uid: '', workflowId: 0, name: 'New workflow', desc: '', startAppInstId: '', endAppInstId: '', engine: 'standard',
    status: '', user: '', executor: '', mode: '', triggerData: '',
    apps: [newApp('start-trigger', 'start', 80, 160)],
  };
}

export function freshId(template: string, taken: Set<string>): string {
  const stem = template.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_|_$/g, '') || 'node';
  for (let i = 1; ; i++) if (!taken.has(`${stem}_${i}`)) return `${stem}_${i}`;
}

// What the server's check will refuse, found before saving, per node id ("" for the workflow).
export function checkWorkflow(wf: WorkflowData): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const add = (id: string, msg: string) => out.set(id, [...(out.get(id) ?? []), msg]);
  const apps = wf.apps ?? [];
  if (!wf.name?.trim()) add('', 'The workflow needs a name');
  const seen = new Set<string>();
  const ids = new Set(apps.map((a) => a.instId));
  let triggers = 0;
  let errorTrigger = false;
  for (const a of apps) {
    if (!a.instId.trim()) add(a.instId, 'The node needs an id');
    else if (!ID_RULE.test(a.instId)) add(a.instId, 'Ids hold only letters, digits, "-" and "_"');
    if (seen.has(a.instId)) add(a.instId, `Id ${a.instId} is used twice`);
    seen.add(a.instId);
    if (!isKnown(a.template)) add(a.instId, `Unknown template ${a.template}`);
    if ((a.connections?.length ?? 0) > 1 && !fansOut(a.template)) add(a.instId, 'Only branching nodes may have more than one successor');
    if (wf.engine === 'fast' && standardOnly(a.template)) add(a.instId, 'Runs only in a standard workflow');
    if (!Array.isArray(a.positions) || a.positions.length !== 2) add(a.instId, 'The node needs a position');
    for (const c of a.connections ?? []) if (!ids.has(c)) add(a.instId, `Successor ${c} does not exist`);
    if (isTrigger(a.template)) triggers++;
    if (a.template === 'error-trigger') errorTrigger = true;
  }
  if (triggers === 0) add('', 'A workflow needs a trigger node to start from');
  if (triggers > 2 || (triggers === 2 && !errorTrigger)) {
    for (const a of apps) if (isTrigger(a.template)) add(a.instId, 'A workflow has one trigger (and at most an error trigger beside it)');
  }
  return out;
}

// The node a server message is about: the check names nodes by name or id.
export function nodeOfMessage(wf: WorkflowData, message: string): string | undefined {
  const apps = wf.apps ?? [];
  const hit = (s: string) => s && (message.includes(`${s}'s `) || message.includes(`[${s}]`) || message.includes(`:${s} `) || message.includes(`Name:${s},`));
  const named = apps.find((a) => hit(a.instId))?.instId ?? apps.find((a) => hit(a.name))?.instId;
  if (named) return named;
  // A timetable's refusal quotes the expression, or names the fields of one.
  const timed = apps.filter((a) => typeof a.parameters?.expr === 'string' && ['crontab', 'rss-trigger'].includes(a.template));
  return (timed.find((a) => String(a.parameters!.expr).trim() && message.includes(String(a.parameters!.expr).trim()))
    ?? (/fields\(second minute hour|cron/i.test(message) ? timed[0] : undefined))?.instId;
}

// Layers from the triggers down the successors, left to right; nodes of a layer stacked.
export function autoLayout(nodes: FlowNode[], edges: FlowEdge[]): FlowNode[] {
  const succ = new Map<string, string[]>();
  const indeg = new Map<string, number>(nodes.map((n) => [n.id, 0]));
  for (const e of edges) {
    if (!indeg.has(e.target) || !indeg.has(e.source) || e.source === e.target) continue;
    succ.set(e.source, [...(succ.get(e.source) ?? []), e.target]);
    indeg.set(e.target, (indeg.get(e.target) ?? 0) + 1);
  }
  const layer = new Map<string, number>();
  const queue = nodes.filter((n) => indeg.get(n.id) === 0).map((n) => n.id);
  for (const id of queue) layer.set(id, 0);
  const remaining = new Map(indeg);
  while (queue.length) {
    const id = queue.shift()!;
    for (const t of succ.get(id) ?? []) {
      layer.set(t, Math.max(layer.get(t) ?? 0, (layer.get(id) ?? 0) + 1));
      remaining.set(t, remaining.get(t)! - 1);
      if (remaining.get(t) === 0) queue.push(t);
    }
  }
  for (const n of nodes) if (!layer.has(n.id)) layer.set(n.id, 0); // on a cycle
  const rows = new Map<number, number>();
  return nodes.map((n) => {
    const l = layer.get(n.id)!;
    const r = rows.get(l) ?? 0;
    rows.set(l, r + 1);
    return { ...n, position: { x: 80 + l * 260, y: 80 + r * 120 } };
  });
}
