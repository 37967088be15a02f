// The editor's figures in Debian's Chromium against the built server (docs/performance.md):
// cold load to the visible list, click to a drawn 10-node workflow, a list over 1,000
// workflows, and frame times while dragging and zooming a 200-node canvas.
// Usage: node bench/editor/bench.mjs [build/vireon]   (needs editor/node_modules: npm ci in editor/)
import { resolve } from 'node:path';
import { apiClient, INITIAL_PASSWORD, launchBrowser, startServer } from '../../editor/e2e/harness.mjs';

const binary = resolve(process.argv[2] ?? 'build/vireon');
const SAMPLES = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

const node = (id, template, x, y, next) => ({
  instId: id, name: id, template, positions: [x, y], connections: next ? [next] : [], parameters: {},
});
// A chain from the start node through do-nothing nodes, laid out in rows of ten.
function chain(name, count) {
  const apps = [];
  for (let i = 0; i < count; i++) {
    const id = i === 0 ? 'start' : `n${i}`;
    const next = i + 1 < count ? `n${i + 1}` : '';
    apps.push(node(id, i === 0 ? 'start-trigger' : 'do-nothing', 80 + (i % 10) * 220, 80 + Math.floor(i / 10) * 140, next));
  }
  return { name, desc: '', engine: 'standard', apps };
}

const server = await startServer(binary);
const { browser } = await launchBrowser();
const out = {};
try {
  const api = await apiClient(server.base, 'vireon', INITIAL_PASSWORD);
  await api('/user/modify_password', { oldPassword: INITIAL_PASSWORD, newPassword: 'B3nch#pass', passwordAgain: 'B3nch#pass' });
  const signed = await apiClient(server.base, 'vireon', 'B3nch#pass');
  const ten = (await signed('/workflow/create', chain('ten nodes', 10))).id;
  const big = (await signed('/workflow/create', chain('two hundred nodes', 200))).id;
  for (let k = 0; k < 1000; k++) await signed('/workflow/create', chain(`bench ${k}`, 2));

  // A fresh browser context per sample: nothing cached, one sign-in cookie.
  const login = await fetch(`${server.base}/v1/user/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'vireon', password: 'B3nch#pass' }) });
  const sid = (login.headers.get('set-cookie') ?? '').split(';')[0].split('=')[1];
  const freshPage = async () => {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    await context.addCookies([{ name: 'vireon_uid', value: sid, url: server.base }]);
    return { context, page: await context.newPage() };
  };

  // From the click (seen by the page) to the first frame in which the predicate holds, read in
  // the frame's animation callback. With frames: that frame's number (1: the first after the
  // click), and painted: the time at the end of the frame's resize observations, right before
  // its paint, of the first frame that holds the predicate there (an observer made in the
  // animation callback runs after the page's own): the library finishes a drawing there.
  const clickToFrame = async (page, selector, predicate, detail) => {
    await page.evaluate((pred) => {
      window.__done = new Promise((ok) => {
        document.addEventListener('click', () => {
          const t0 = performance.now();
          const p = new Function(`return (${pred})`)();
          let frames = 0, seen = 0, painted = 0;
          const late = () => {
            const el = document.createElement('div');
            el.style.cssText = `position:fixed;top:0;left:0;height:1px;width:${frames + 1}px`;
            document.body.appendChild(el);
            const o = new ResizeObserver(() => { o.disconnect(); el.remove(); if (!painted && p()) painted = performance.now() - t0; });
            o.observe(el);
          };
          const check = () => {
            if (!seen) frames++;
            if (!seen && p()) seen = performance.now() - t0;
            if (seen && painted) return ok({ seen, frames, painted });
            late();
            requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }, { capture: true, once: true });
      });
    }, predicate.toString());
    await page.click(selector);
    const r = await page.evaluate(() => window.__done);
    if (detail) detail.push(r);
    return Math.round(r.seen);
  };
  const cold = [], open = [], openAgain = [], nextPage = [], search = [];
  const openDetail = [], againDetail = [];
  for (let i = 0; i < SAMPLES; i++) {
    const { context, page } = await freshPage();
    let t = Date.now();
    await page.goto(server.base + '/#/');
    await page.waitForSelector('[data-testid=workflow-list] tbody tr a.name');
    cold.push(Date.now() - t);

    const first = await page.locator('[data-testid=workflow-list] tbody tr a.name').first().textContent();
    nextPage.push(await clickToFrame(page, 'button:has-text("Next")',
      new Function(`return () => { const a = document.querySelector('[data-testid=workflow-list] tbody tr a.name'); return a && a.textContent !== ${JSON.stringify(first)}; }`)()));

    t = Date.now();
    await page.fill('input[aria-label=Search]', 'ten nodes');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=workflow-list] tbody tr a.name').length === 1);
    search.push(Date.now() - t);

    await page.hover('a.name:has-text("ten nodes")');
    open.push(await clickToFrame(page, 'a.name:has-text("ten nodes")',
      () => document.querySelectorAll('.app-node').length === 10 && document.querySelectorAll('.react-flow__edge-path').length === 9, openDetail));
    // Again, in the same page: the editor's code has run once.
    await page.goBack();
    await page.fill('input[aria-label=Search]', 'ten nodes');
    await page.waitForSelector('a.name:has-text("ten nodes")');
    await page.hover('a.name:has-text("ten nodes")');
    openAgain.push(await clickToFrame(page, 'a.name:has-text("ten nodes")',
      () => document.querySelectorAll('.app-node').length === 10 && document.querySelectorAll('.react-flow__edge-path').length === 9, againDetail));
    await context.close();
  }
  out.coldLoadToListMs = median(cold);
  out.clickToDrawn10NodesMs = median(open);
  out.clickToDrawn10NodesAgainMs = median(openAgain);
  out.clickToDrawn10NodesFrames = openDetail.map((d) => d.frames);
  out.clickToDrawn10NodesAgainFrames = againDetail.map((d) => d.frames);
  out.clickToPainted10NodesMs = Math.round(median(openDetail.map((d) => d.painted)));
  out.clickToPainted10NodesAgainMs = Math.round(median(againDetail.map((d) => d.painted)));
  out.list1000NextPageMs = median(nextPage);
  out.list1000SearchMs = median(search); // includes the 200 ms typing pause before the query

  // Frame intervals, recorded in the page while the mouse drags a node, pans and zooms.
  const { context, page } = await freshPage();
  await page.goto(`${server.base}/#/workflow/${big}`);
  await page.waitForFunction(() => document.querySelectorAll('.app-node').length >= 50);
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const f = (t) => { window.__frames.push(t - last); last = t; requestAnimationFrame(f); };
    requestAnimationFrame(f);
  });
  const take = () => page.evaluate(() => { const f = window.__frames; window.__frames = []; return f.slice(1); });
  const box = await page.locator('.app-node').nth(5).boundingBox();
  await take();
  await page.mouse.move(box.x + 40, box.y + 20);
  await page.mouse.down();
  for (let i = 0; i < 60; i++) await page.mouse.move(box.x + 40 + i * 4, box.y + 20 + i * 2);
  await page.mouse.up();
  const dragFrames = await take();
  await page.mouse.move(700, 450);
  for (let i = 0; i < 30; i++) { await page.mouse.wheel(0, i < 15 ? -120 : 120); await page.waitForTimeout(16); }
  const zoomFrames = await take();
  out.canvas200NodesRendered = await page.locator('.app-node').count();
  out.dragFrameP95Ms = Math.round(pct(dragFrames, 0.95) * 10) / 10;
  out.zoomFrameP95Ms = Math.round(pct(zoomFrames, 0.95) * 10) / 10;
  out.dragFrames = dragFrames.length;
  out.zoomFrames = zoomFrames.length;
  await context.close();
  console.log(JSON.stringify(out, null, 2));
} finally {
  await browser.close();
  await server.stop(false);
}
