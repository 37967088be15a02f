import { createContext, memo, useContext } from 'react';
import { BaseEdge, EdgeLabelRenderer, Handle, Position, getBezierPath, type EdgeProps, type NodeProps } from '@xyflow/react';
import { branchesOf, familyOf, labelOf } from './catalogue';
import { catchesErrors, type FlowEdge, type FlowNode } from './graph';

// What the canvas shows beside the graph: issues of the check and run statuses, by node id.
export interface Marks { issues: Map<string, string[]>; status: Map<string, string> }
export const MarksContext = createContext<Marks>({ issues: new Map(), status: new Map() });

const BRANCH_TEXT: Record<string, string> = { true: 'true', false: 'false', timeout_branch: 'timeout', terminate: 'terminate', exception_branch: 'on error' };

export const AppNode = memo(function AppNode({ id, data, selected }: NodeProps<FlowNode>) {
  const { issues, status } = useContext(MarksContext);
  const app = data.app;
  const branches = branchesOf(app.template);
  const mine = issues.get(id);
  const st = status.get(id);
  const family = familyOf(app.template);
  return (
    <div className={`app-node fam-${family.replace(/\W+/g, '-').toLowerCase()} ${selected ? 'selected' : ''} ${mine ? 'has-issues' : ''} ${st ? 'st-' + st : ''} ${app.isIgnore ? 'ignored' : ''}`}
      data-testid={`node-${id}`} data-status={st ?? ''}>
      <Handle type="target" position={Position.Left} id="in" />
      <div className="app-node-head">
        <span className="fam-dot" />
        <span className="app-node-kind">{labelOf(app.template)}</span>
        {st && <span className={`status-pill ${st}`}>{st}</span>}
      </div>
      <div className="app-node-name">{app.name || app.instId}</div>
      <div className="app-node-id">{app.instId}</div>
      {mine && <div className="app-node-issues" role="note">{mine.map((m, i) => <div key={i}>{m}</div>)}</div>}
      {branches.length > 0 ? (
        <div className="branches">
          {branches.map((b) => (
            <div className="branch" key={b}>
              <span>{BRANCH_TEXT[b] ?? b}</span>
              <Handle type="source" position={Position.Right} id={b} className={`h-${b}`} />
            </div>
          ))}
        </div>
      ) : (
        <Handle type="source" position={Position.Right} id="out" />
      )}
      {catchesErrors(app) && <Handle type="source" position={Position.Bottom} id="exception_branch" className="h-exception_branch" title="on error" />}
    </div>
  );
});

export function LabelledEdge(props: EdgeProps<FlowEdge>) {
  const [path, lx, ly] = getBezierPath(props);
  const labels = props.data?.labels ?? [];
  const param = props.data && !props.data.inConnections;
  return (
    <>
      <BaseEdge id={props.id} path={path} markerEnd={props.markerEnd}
        style={{ strokeDasharray: param ? '5 4' : undefined, stroke: props.selected ? '#2563eb' : labels.includes('false') ? '#e25555' : labels.includes('true') ? '#22a06b' : undefined, strokeWidth: props.selected ? 2.5 : 1.6 }} />
      {labels.length > 0 && (
        <EdgeLabelRenderer>
          <div className={`edge-label ${labels[0]}`} style={{ transform: `translate(-50%,-50%) translate(${lx}px,${ly}px)` }}>
            {labels.map((l) => BRANCH_TEXT[l] ?? l).join(' · ')}
          </div>
        </EdgeLabelRenderer>
      )}
    </>
  );
}

export const nodeTypes = { app: AppNode };
export const edgeTypes = { labelled: LabelledEdge };
