import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { checkWorkflow, fromCanvas, makeEdge, newApp, newWorkflow, nodeOfMessage, toCanvas, type WorkflowData } from '../src/graph';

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
