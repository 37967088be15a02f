// The pages drawn on the graph canvas, in a chunk of their own (see App.tsx), and their warm-up.
import { createRoot } from 'react-dom/client';
import { Editor } from './Editor';
import type { WorkflowData } from './graph';

export { Editor } from './Editor';
export { RunView } from './RunView';

const node = (instId: string, template: string, x: number, connections: string[], parameters: Record<string, unknown> = {}) =>
  ({ instId, name: instId, template, positions: [x, 80], connections, parameters });
const SAMPLE: WorkflowData = {
  uid: '', workflowId: 0, name: 'warm-up', desc: '', startAppInstId: '', endAppInstId: '', engine: 'standard',
  apps: [node('warm-start', 'start-trigger', 0, ['warm-if']), node('warm-if', 'IF', 240, ['warm-a', 'warm-b'], { true: 'warm-a', false: 'warm-b' }),
    node('warm-a', 'do-nothing', 480, []), node('warm-b', 'do-nothing', 480, [])],
};

// The first drawing of a canvas in a page costs about twice a later one: the browser compiles
// the canvas code and its graph library on first use, runs it slowly until it has run a few
// times, and looks up the fonts of the nodes. The list calls this once it is shown: a small
// workflow is drawn out of sight while the page is idle and removed once its nodes are
// measured (or at the latest after 30 frames), three times, each in an idle moment of its own:
// one drawing left the first real opening a third slower than a later one.
let warmed = false;
const ROUNDS = 3;
let stopping: (() => void) | null = null;
// Ends a warm-up still drawing: called before the page goes to another route.
export const stopWarmUp = () => stopping?.();
export const warmUp = () => draw(ROUNDS);
function draw(rounds: number) {
  // Only while the list is still what the page shows: never beside a real canvas.
  if ((warmed && rounds === ROUNDS) || (location.hash.slice(1).split('?')[0] || '/') !== '/') return;
  warmed = true;
  const host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:fixed;left:-20000px;top:0;width:1000px;height:700px;visibility:hidden;pointer-events:none;contain:strict';
  document.body.appendChild(host);
  const root = createRoot(host);
  let frames = 0;
  const stop = (again = false) => {
    stopping = null;
    removeEventListener('hashchange', onLeave);
    root.unmount();
    host.remove();
    if (again && rounds > 1) (window.requestIdleCallback ?? setTimeout)(() => draw(rounds - 1), { timeout: 1000 });
  };
  const onLeave = () => stop();
  stopping = stop;
  let drawn = false;
  const wait = () => {
    if (!host.isConnected) return;
    // A frame after the one that drew its connections: that frame's layout measured the nodes.
    if (drawn || ++frames > 30) stop(true);
    else {
      drawn = host.querySelectorAll('.react-flow__edge-path').length >= 3;
      requestAnimationFrame(wait);
    }
  };
  addEventListener('hashchange', onLeave);
  root.render(<Editor id={0} go={() => {}} sample={SAMPLE} />);
  requestAnimationFrame(wait);
}
