import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { applyMeasured, checkWorkflow, fromCanvas, makeEdge, newApp, newWorkflow, nodeOfMessage, seedNode, toCanvas, type FlowNode, type WorkflowData } from '../src/graph';

const examples = join(__dirname, '..', '..', 'examples');

describe('canvas and workflow JSON', () => {
  const files = readdirSync(examples).filter((f) => f.endsWith('.json'));
  it('has the examples', () => expect(files.length).toBeGreaterThanOrEqual(14));
  for (const f of files) {
    it(`round-trips ${f} keeping every key in order`, () => {
      const text = readFileSync(join(examples, f), 'utf8');
      const wf = JSON.parse(text) as WorkflowData;
      const { nodes, edges } = toCanvas(wf);
      expect(JSON.stringify(fromCanvas(wf, nodes, edges))).toBe(JSON.stringify(JSON.parse(text)));
    });
  }

  it('writes labelled connections into the branch parameters and moves into positions', () => {
    const wf = newWorkflow();
    wf.apps!.push(newApp('IF', 'if_1', 300, 100), newApp('do-nothing', 'yes', 500, 40), newApp('do-nothing', 'no', 500, 200));
    const { nodes, edges } = toCanvas(wf);
    edges.push(makeEdge('start', 'if_1', [], true), makeEdge('if_1', 'yes', ['true'], true), makeEdge('if_1', 'no', ['false'], true));
    nodes[1].position = { x: 320.456, y: 90 };
    const out = fromCanvas(wf, nodes, edges);
    const iff = out.apps!.find((a) => a.instId === 'if_1')!;
    expect(iff.connections).toEqual(['yes', 'no']);
    expect(iff.parameters).toMatchObject({ true: 'yes', false: 'no', relation: 'and', condition_list: [] });
    expect(iff.positions).toEqual([320.46, 90]);
    expect(out.apps![0].connections).toEqual(['if_1']);
    expect(checkWorkflow(out).size).toBe(0);

    // A branch whose connection goes keeps its key, emptied; an error branch is no connection.
    const cut = edges.filter((e) => e.target !== 'no');
    cut.push(makeEdge('yes', 'no', ['exception_branch'], false));
    const again = fromCanvas(out, toCanvas(out).nodes, cut);
    expect(again.apps!.find((a) => a.instId === 'if_1')!.parameters).toMatchObject({ true: 'yes', false: '' });
    const yes = again.apps!.find((a) => a.instId === 'yes')!;
    expect(yes.connections).toEqual([]);
    expect(yes.parameters).toEqual({ exception_branch: 'no' });
  });

  it('finds what the server check refuses, at the node', () => {
    const wf = newWorkflow();
    wf.engine = 'fast';
    wf.apps!.push(newApp('do-nothing', 'a b', 0, 0), newApp('interval', 'wait', 0, 0), newApp('start-trigger', 'start2', 0, 0));
    wf.apps![1].connections = ['wait', 'start'];
    wf.apps![2].connections = ['gone'];
    const issues = checkWorkflow(wf);
    expect(issues.get('a b')).toEqual([
      'Ids hold only letters, digits, "-" and "_"',
      'Only branching nodes may have more than one successor',
    ]);
    expect(issues.get('wait')).toEqual(['Runs only in a standard workflow', 'Successor gone does not exist']);
    expect(issues.get('start2')?.[0]).toMatch(/one trigger/);
    expect(checkWorkflow({ ...wf, apps: [] }).get('')).toEqual(['A workflow needs a trigger node to start from']);
  });
});

describe('server messages', () => {
  const wf = JSON.parse(readFileSync(join(examples, 'IF-ELSE.json'), 'utf8')) as WorkflowData;
  it.each([
    ["Number above 5?'s InstId:check is not not Parallel App, which is not allow to connect to more than 1 app to run parallel", 'check'],
    ['App[Pick a number] gone in Connections is not exist', 'pick'],
    ['Template:script-task[Pick a number] is only supported in standard workflow', 'pick'],
    ['App Name:Above 5,Template: do-nothing,error:boom', 'above'],
    ['invalid workflow relationship, trigger app is required', undefined],
  ])('puts "%s" at its node', (message, node) => {
    expect(nodeOfMessage(wf, message)).toBe(node);
  });
});

// The sizes and handle places the browser measures for these nodes (the editor's browser check
// compares the first drawing with the measured one).
describe('the size a node is drawn with before it is measured', () => {
  const seeded = (template: string, issues?: string[], tweak?: (a: ReturnType<typeof newApp>) => void) => {
    const app = newApp(template, 'n', 0, 0);
    tweak?.(app);
    const n = seedNode(toCanvas({ ...newWorkflow(), apps: [app] }).nodes[0], issues);
    return { size: [n.initialWidth, n.initialHeight], handles: n.handles!.map((h) => `${h.id} ${h.type} ${h.position} ${h.x},${h.y} ${h.width}x${h.height}`) };
  };
  it.each([
    ['do-nothing', undefined, undefined, [164, 60], ['in target left -5,25 10x10', 'out source right 159,25 10x10']],
    ['IF', undefined, undefined, [164, 101], ['in target left -5,45.5 10x10', 'true source right 164,64.5 10x10', 'false source right 164,79.5 10x10']],
    ['approval', undefined, undefined, [164, 116], ['in target left -5,53 10x10', 'true source right 164,64.5 10x10', 'false source right 164,79.5 10x10', 'timeout_branch source right 164,94.5 10x10']],
    ['do-nothing', undefined, (a: any) => { a.errorHandler.operation = 'catch'; }, [164, 60], ['in target left -5,25 10x10', 'out source right 159,25 10x10', 'exception_branch source bottom 77,55 10x10']],
    // One note of one line, one of three: 14 px of box and 13 px a line, before the branch rows.
    ['do-nothing', ['Id a is used twice'], undefined, [164, 87], ['in target left -5,38.5 10x10', 'out source right 159,38.5 10x10']],
    ['IF', ['Only branching nodes may have more than one successor'], undefined, [164, 154], ['in target left -5,72 10x10', 'true source right 164,117.5 10x10', 'false source right 164,132.5 10x10']],
  ])('%s %j', (template, issues, tweak, size, handles) => {
    expect(seeded(template, issues, tweak)).toEqual({ size, handles });
  });

  it('gives up the seeded handles once measured, and only then', () => {
    const nodes = toCanvas({ ...newWorkflow(), apps: [newApp('IF', 'a', 0, 0), newApp('IF', 'b', 0, 0)] }).nodes.map((n) => seedNode(n));
    expect(applyMeasured([{ id: 'a', type: 'select', selected: true }], nodes)).toBe(nodes);
    const measured: FlowNode[] = [{ ...nodes[0], measured: { width: 164, height: 101 } }, nodes[1]];
    const out = applyMeasured([{ id: 'a', type: 'dimensions', dimensions: { width: 164, height: 101 } }], measured);
    expect('handles' in out[0]).toBe(false);
    expect(out[0].initialHeight).toBe(101);
    expect(out[1]).toBe(nodes[1]);
  });
});

describe('timetable messages', () => {
  const wf = { workflowId: 0, name: 'w', desc: '', engine: 'standard', startAppInstId: '', endAppInstId: '',
    apps: [{ instId: 'tick', name: 'Schedule', template: 'crontab', parameters: { expr: '1 2 3 4 5 6 7 8 9' } }] } as unknown as WorkflowData;
  it('puts a refused cron expression at its schedule node', () => {
    expect(nodeOfMessage(wf, 'Expected 5/6 fields(second minute hour day month week), found 9: 1 2 3 4 5 6 7 8 9')).toBe('tick');
  });
});
