// The editor in a real browser against the real server: Debian's Chromium, headless, driven
// through playwright-core. Usage: node e2e/flow.mjs <vireon executable> <folder for screenshots>
// The server runs in a fresh folder of its own on a free loopback port and is stopped at the end.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { INITIAL_PASSWORD as PASSWORD, apiClient, launchBrowser, startServer } from './harness.mjs';

const [binary, shots = 'editor-screens'] = process.argv.slice(2).map((p) => resolve(p));
if (!binary) { console.error('usage: flow.mjs <vireon> [screenshot folder]'); process.exit(2); }
mkdirSync(shots, { recursive: true });
const NEW_PASSWORD = 'Edit0r#Pass';
const results = [];
const figures = {};

async function step(name, f) {
  try {
    await f();
    results.push([name, true]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}: ${e.message.split('\n').slice(0, 6).join('\n')}`);
    throw e;
  }
}

// The template service: one template, a start node and a do-nothing node.
const templateApps = JSON.stringify({ apps: [
  { instId: 'start', name: 'Start', template: 'start-trigger', positions: [120, 200], connections: ['idle'], parameters: {} },
  { instId: 'idle', name: 'Idle', template: 'do-nothing', positions: [420, 200], connections: [], parameters: {} }] });
const templateRow = { id: 71, templateId: 7, clone: 4, name: 'Daily report', user: 'hub-author', md5: 'm1', desc: 'Collects the day', triggerApp: 'start-trigger', engine: 'standard', appTemplates: 'start-trigger,do-nothing' };
const service = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const answer = req.url === '/v1/workflow_template/list'
      ? { total: 1, list: [{ ...templateRow, appTemplates: templateRow.appTemplates.split(',') }] }
      : { ...templateRow, apps: templateApps };
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ response: answer }));
  });
});
await new Promise((ok) => service.listen(0, '127.0.0.1', ok));
const server = await startServer(binary, `TemplateServiceEndpoint = http://127.0.0.1:${service.address().port}\n` +
  'GithubClientID = e2e-client\nGithubSecrets = e2e-secret\nGithubOAuthEndpoint = http://127.0.0.1:1\n');
const { browser, context } = await launchBrowser();
const page = await context.newPage();
page.setDefaultTimeout(30000);
const consoleErrors = [];
page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
page.on('pageerror', (e) => consoleErrors.push(String(e)));
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const expectStatus = async (id, status) => page.waitForSelector(`[data-testid="node-${id}"][data-status="${status}"]`, { timeout: 30000 });

// Drags from one element's centre to another's with the mouse (handles and nodes).
async function drag(from, to) {
  const a = await page.locator(from).boundingBox();
  const b = await page.locator(to).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}
// A page through the navigation: its group, then the page in the group's row.
async function open(group, name, on = page) {
  await on.click(`[data-testid=nav-${group}]`);
  await on.click(`.subnav a:text-is("${name}")`);
}
async function dropTemplate(template, x, y) {
  await page.locator(`[data-testid="palette-${template}"]`).dragTo(page.locator('.react-flow__pane'), { targetPosition: { x, y } });
}

// Fills in the order form designed below: the required notes refused while empty, then every kind.
async function fillOrder(on, notes) {
  await on.waitForSelector('[data-testid=form-fill] input[aria-label=Quantity]');
  if (await on.inputValue('[data-testid=form-fill] input[aria-label=Quantity]') !== '2') throw new Error('the default quantity');
  if (await on.inputValue('[data-testid=form-fill] select[aria-label=Size]') !== '2') throw new Error('the default size');
  await on.waitForSelector('[data-testid=field-notes] .help:has-text("Anything we should know")');
  await on.click('[data-testid=form-fill] button:has-text("Submit")');
  await on.waitForSelector('[data-testid=form-error]:has-text("Required: Notes")');
  await on.fill('[data-testid=form-fill] input[aria-label=Quantity]', '4');
  await on.fill('[data-testid=form-fill] textarea[aria-label=Notes]', notes);
  await on.selectOption('[data-testid=form-fill] select[aria-label=Size]', { label: 'Large' });
  await on.check('[data-testid=field-colour] label:has-text("Green") input');
  await on.check('[data-testid=field-extras] label:has-text("Bag") input');
  await on.check('[data-testid=field-extras] label:has-text("Ribbon") input');
  await on.fill('[data-testid=form-fill] input[aria-label="Pick-up time"]', '10:30:00');
  await on.click('[data-testid=field-gift] .switch');
  await on.setInputFiles('[data-testid=field-receipt] input[type=file]', { name: 'receipt.txt', mimeType: 'text/plain', buffer: Buffer.from('paid') });
  await on.waitForSelector('[data-testid=file-receipt]');
}
let orderForm = null;

let code = 1;
try {
  await step('the sign-in page offers GitHub', async () => {
    await page.goto(server.base + '/');
    const href = await page.getAttribute('[data-testid=github-sign-in]', 'href');
    if (href !== '/v1/auth/github/login') throw new Error(`GitHub entry: ${href}`);
  });

  await step('sign in, then change the initial password', async () => {
    const t0 = Date.now();
    await page.goto(server.base + '/');
    await page.fill('input[name=name]', 'vireon');
    await page.fill('input[name=password]', PASSWORD);
    await shot('01-sign-in');
    await page.click('button:has-text("Sign in")');
    await page.waitForSelector('text=Choose a password');
    await page.fill('input[name=oldPassword]', PASSWORD);
    // Every rule is shown at once, marked as the typed password meets it; a hyphen is no symbol.
    const met = async () => page.locator('[data-testid=password-rules] li').evaluateAll((ls) => ls.map((l) => l.dataset.ok === 'true'));
    await page.fill('input[name=newPassword]', 'Abc-1234');
    if (JSON.stringify(await met()) !== '[true,true,true,true,false]') throw new Error(`rules met by Abc-1234: ${await met()}`);
    await page.waitForSelector('[data-testid=password-rules] li:has-text("!@#~$%^&*()+|_")');
    await page.fill('input[name=newPassword]', NEW_PASSWORD);
    if ((await met()).includes(false)) throw new Error(`rules met by the new password: ${await met()}`);
    await page.fill('input[name=passwordAgain]', NEW_PASSWORD);
    await shot('02-password');
    await page.click('button:has-text("Change password")');
    await page.waitForSelector('[data-testid=workflow-list] tbody tr a.name');
    await page.waitForSelector('[data-testid=user-name]:has-text("vireon")');
    figures.firstList = Date.now() - t0;
    await shot('03-list');
  });

  await step('cold load to the visible list', async () => {
    const t0 = Date.now();
    await page.goto('about:blank');
    await page.goto(server.base + '/#/');
    await page.waitForSelector('[data-testid=workflow-list] tbody tr a.name');
    figures.coldLoadToList = Date.now() - t0;
  });

  let savedUrl = '';
  await step('draw start → IF → two do-nothing nodes, save, test, see the statuses', async () => {
    await page.click('button:has-text("New workflow")');
    await page.waitForSelector('[data-testid=node-start]');
    await dropTemplate('IF', 470, 230);
    await dropTemplate('do-nothing', 740, 110);
    await dropTemplate('do-nothing', 740, 360);
    await page.waitForSelector('[data-testid=node-do_nothing_2]');
    await drag('[data-testid=node-start] .react-flow__handle.source', '[data-testid=node-if_1] .react-flow__handle.target');
    await drag('[data-testid=node-if_1] .h-true', '[data-testid=node-do_nothing_1] .react-flow__handle.target');
    await drag('[data-testid=node-if_1] .h-false', '[data-testid=node-do_nothing_2] .react-flow__handle.target');
    const labels = await page.locator('.edge-label').allTextContents();
    if (!(labels.includes('true') && labels.includes('false'))) throw new Error(`branch labels: ${labels}`);
    await page.fill('input[aria-label="Workflow name"]', 'Drawn in the browser');
    await page.locator('[data-testid=node-if_1]').click();
    await page.waitForSelector('[data-testid=node-panel] >> text=Conditions');
    // A condition whose value comes from the start node, picked from the "{{" hints.
    await page.click('[data-testid=node-panel] button:has-text("+ Condition")');
    await page.selectOption('[data-testid=node-panel] select[aria-label=Type]', 'String');
    const box = async (s) => page.locator(`[data-testid=node-panel] ${s}`).boundingBox();
    const [cross, field] = [await box('button[aria-label="Remove condition"]'), await box('input[aria-label="Value 1"]')];
    if (cross.x < field.x + field.width && cross.y < field.y + field.height && cross.y + cross.height > field.y) throw new Error(`the remove button covers the field: ${JSON.stringify([cross, field])}`);
    const ops = await page.locator('[data-testid=node-panel] select[aria-label=Operation] option').allTextContents();
    if (ops[0] !== 'contains' || ops.some((o) => o.includes('_'))) throw new Error(`operations: ${ops}`);
    await page.locator('[data-testid=node-panel] input[aria-label="Value 1"]').pressSequentially('{{');
    await page.waitForSelector('.expr-menu >> text={{start.output}}');
    await shot('04-drawn');
    await page.keyboard.press('Enter');
    const v1 = await page.inputValue('[data-testid=node-panel] input[aria-label="Value 1"]');
    if (v1 !== '{{start.output}}') throw new Error(`value 1: ${v1}`);
    await page.click('button:has-text("Save")');
    await page.waitForURL(/#\/workflow\/\d+$/);
    savedUrl = page.url();
    await page.waitForSelector('[data-testid=node-do_nothing_2]');
    await page.click('button:has-text("Test")');
    await expectStatus('start', 'done');
    await expectStatus('if_1', 'done');
    await expectStatus('do_nothing_1', 'done');
    await page.waitForSelector('[data-testid=test-status]:has-text("done")');
    // Scrolled down in one node's panel, another node's panel opens at its top.
    await page.locator('[data-testid=node-do_nothing_1]').click();
    await page.waitForSelector('[data-testid=runtime]');
    if (!(await page.locator('[data-testid=side]').evaluate((e) => { e.scrollTop = e.scrollHeight; return e.scrollTop; }) > 0)) throw new Error('the panel does not scroll');
    await page.locator('[data-testid=node-if_1]').click();
    await page.waitForSelector('[data-testid=runtime]');
    if (await page.locator('[data-testid=side]').evaluate((e) => e.scrollTop) !== 0) throw new Error('the panel opened scrolled');
    await shot('05-tested');
    // The runs list gives durations in words ("0 ms", not "0(ms)").
    await page.click('.toolbar button:has-text("Runs")');
    const cost = await page.locator('[data-testid=runs] [data-testid=run-cost] >> nth=0').textContent();
    if (!/^\d+(\.\d+)? (ms|s|min|h)$/.test(cost)) throw new Error(`cost: ${cost}`);
    await page.click('[data-testid=runs] button[aria-label=Close]');
  });

  await step('a workflow read ahead opens whole in the first frame after the click, its connections where they stay', async () => {
    await page.goto(server.base + '/#/');
    await page.fill('input[aria-label=Search]', 'Drawn in the browser');
    const link = page.locator('a.name:has-text("Drawn in the browser")');
    // The response's arrival is not enough: the page reads its text and keeps the document in
    // promise callbacks, all run before a task queued once the text is read.
    await page.evaluate(() => {
      const text = Response.prototype.text;
      window.__readAhead = new Promise((ok) => {
        Response.prototype.text = function () {
          const read = text.call(this);
          if (this.url.endsWith('/v1/workflow/get')) {
            Response.prototype.text = text;
            read.then(() => setTimeout(ok), () => setTimeout(ok));
          }
          return read;
        };
      });
    });
    await link.hover();
    await page.evaluate(() => window.__readAhead);
    await page.evaluate(() => {
      const paths = () => [...document.querySelectorAll('.react-flow__edge-path')].map((p) => p.getAttribute('d'));
      window.__firstFrame = new Promise((ok) => document.addEventListener('click', () => requestAnimationFrame(() => ok({
        nodes: document.querySelectorAll('.app-node').length, paths: paths(),
      })), { capture: true, once: true }));
      window.__paths = paths;
    });
    await link.click();
    const first = await page.evaluate(() => window.__firstFrame);
    await page.waitForTimeout(300);
    const settled = await page.evaluate(() => window.__paths());
    if (first.nodes !== 4 || first.paths.length !== 3) throw new Error(`first frame: ${first.nodes} nodes, ${first.paths.length} connections`);
    if (JSON.stringify(first.paths) !== JSON.stringify(settled)) throw new Error(`connections moved once measured:\n${first.paths.join('\n')}\n→\n${settled.join('\n')}`);
  });

  await step('the check shows at the node before saving', async () => {
    await dropTemplate('do-nothing', 380, 520);
    await page.waitForSelector('[data-testid=node-do_nothing_3]');
    await page.waitForSelector('[data-testid=dirty]');
    await drag('[data-testid=node-start] .react-flow__handle.source', '[data-testid=node-do_nothing_3] .react-flow__handle.target');
    await page.waitForSelector('[data-testid=node-start] .app-node-issues:has-text("more than one successor")');
    await shot('06-check');
    await page.locator('.react-flow__pane').click({ position: { x: 20, y: 20 } });
    await page.keyboard.press('Control+z');
    await page.waitForSelector('[data-testid=node-start] .app-node-issues', { state: 'detached' });
    await page.keyboard.press('Control+z');
    await page.waitForSelector('[data-testid=node-do_nothing_3]', { state: 'detached' });
    // Copy and paste make a node of a fresh id; the Delete key removes it.
    await page.locator('[data-testid=node-do_nothing_2]').click();
    await page.keyboard.press('Control+c');
    await page.keyboard.press('Control+v');
    await page.waitForSelector('[data-testid=node-do_nothing_3]');
    await page.keyboard.press('Delete');
    await page.waitForSelector('[data-testid=node-do_nothing_3]', { state: 'detached' });
    await page.waitForSelector('[data-testid=node-do_nothing_2]');
  });

  await step('workflow variables: add and delete', async () => {
    await page.click('button:has-text("Variables")');
    await page.fill('[data-testid=variables] input[placeholder^=letters]', 'limit');
    await page.selectOption('[data-testid=variables] select', 'number');
    await page.locator('[data-testid=variables] label:has-text("Default") input').fill('3x');
    await page.click('[data-testid=variables] button:has-text("Add variable")');
    await page.waitForSelector('[data-testid=variables] .field-error:has-text("is not number format")');
    await page.locator('[data-testid=variables] label:has-text("Default") input').fill('3');
    await page.click('[data-testid=variables] button:has-text("Add variable")');
    await page.waitForSelector('[data-testid=variables] td:has-text("limit")');
    // The node panel's "{{" help offers the workflow's variables.
    await page.click('[data-testid=variables] button[aria-label=Close]');
    await page.locator('[data-testid=node-if_1]').click();
    await page.waitForSelector('[data-testid=expr-help] code:has-text("{{var.local.limit}}")');
    const v2 = page.locator('[data-testid=node-panel] input[aria-label="Value 2"]');
    await v2.fill('');
    await v2.pressSequentially('{{var');
    await page.waitForSelector('.expr-menu >> text={{var.local.limit}}');
    await page.keyboard.press('Enter');
    if (await v2.inputValue() !== '{{var.local.limit}}') throw new Error(`value 2: ${await v2.inputValue()}`);
    await shot('05b-variable-hint');
    await page.click('button:has-text("Variables")');
    await page.click('[data-testid=variables] button[aria-label="Delete limit"]');
    await page.waitForSelector('[data-testid=variables] td:has-text("No variables")');
    await page.click('[data-testid=variables] button[aria-label=Close]');
  });

  await step('credentials: every kind by its name, a form of its fields; a stored secret shown as ****** and kept', async () => {
    await open('Data', 'Credentials');
    await page.waitForSelector('[data-testid=credentials] tbody tr');
    await page.click('button:has-text("New credential")');
    const kinds = await page.locator('[data-testid=credential-form] select[name=template] option').allTextContents();
    if (!kinds.includes('Database') || kinds.some((k) => /^[a-z-]+$/.test(k))) throw new Error(`kinds: ${kinds}`);
    await page.selectOption('[data-testid=credential-form] select[name=template]', 'smtp');
    await page.fill('[data-testid=credential-form] input[name=name]', 'mail server');
    await page.fill('[data-testid=credential-form] input[name=host]', 'mail.example');
    if (await page.inputValue('[data-testid=credential-form] input[name=port]') !== '25') throw new Error('the default port');
    await page.fill('[data-testid=credential-form] input[name=username]', 'me');
    await page.fill('[data-testid=credential-form] input[name=password]', 'E2e-Secret-1');
    await page.click('[data-testid=credential-form] button:has-text("Save")');
    await page.waitForSelector('[data-testid=credentials] tr:has-text("mail server"):has-text("Mail server (SMTP)")');
    await page.click('tr:has-text("mail server") button:has-text("Edit")');
    const shown = await page.inputValue('[data-testid=credential-form] input[name=password]');
    if (shown !== '******') throw new Error(`password shown: ${shown}`);
    if (await page.inputValue('[data-testid=credential-form] input[name=host]') !== 'mail.example') throw new Error('the host read back');
    await shot('10-credentials');
    await page.click('[data-testid=credential-form] button:has-text("Save")');
    await page.waitForSelector('[data-testid=credential-form]', { state: 'detached' });
    // A kind's check refuses at the form.
    await page.click('button:has-text("New credential")');
    await page.selectOption('[data-testid=credential-form] select[name=template]', 'weixin-work-bot');
    await page.click('[data-testid=credential-form] button:has-text("Save")');
    await page.waitForSelector('[data-testid=credential-form] .field-error:has-text("webhook_url should be set")');
    await page.click('[data-testid=credential-form] button:has-text("Cancel")');
  });

  await step('a database node offers the database credentials by name, with a link that makes one; a list field keeps its commas', async () => {
    await page.goto(server.base + '/#/workflow/new');
    await dropTemplate('database', 470, 200);
    await page.locator('[data-testid=node-database_1]').click();
    const field = page.locator('[data-testid=node-panel] [data-testid=credential-cred]');
    await field.locator('text=You have no Database credential yet').waitFor();
    const href = await field.locator('[data-testid=new-credential]').getAttribute('href');
    if (href !== '#/credentials?new=database-config') throw new Error(`the link: ${href}`);
    // The link opens the form of that kind in another tab.
    const other = await context.newPage();
    await other.goto(server.base + '/' + href);
    await other.waitForSelector('[data-testid=credential-form] input[name=database]');
    if (await other.inputValue('[data-testid=credential-form] select[name=template]') !== 'database-config') throw new Error('the kind offered');
    await other.fill('[data-testid=credential-form] input[name=name]', 'orders db');
    await other.fill('[data-testid=credential-form] input[name=host]', '127.0.0.1');
    await other.fill('[data-testid=credential-form] input[name=user]', 'shop');
    await other.fill('[data-testid=credential-form] input[name=password]', 'Shop-Secret-1');
    await other.fill('[data-testid=credential-form] input[name=database]', 'orders');
    await other.screenshot({ path: join(shots, '10b-database-credential.png') });
    await other.click('[data-testid=credential-form] button:has-text("Save")');
    await other.waitForSelector('[data-testid=credentials] td:has-text("orders db")');
    await other.close();
    // Back in the editor the field reads the list again and offers it by name.
    await page.bringToFront();
    await page.evaluate(() => dispatchEvent(new Event('focus')));
    const select = field.locator('select');
    await field.locator('option:has-text("orders db")').waitFor({ state: 'attached' });
    await select.selectOption({ label: (await field.locator('option:has-text("orders db")').textContent()) });
    const chosen = Number(await select.inputValue());
    if (!(chosen > 0)) throw new Error(`chosen: ${chosen}`);
    await shot('10c-database-node');
    // A script node's parameters typed with commas.
    await dropTemplate('python-script', 470, 420);
    await page.locator('[data-testid=node-python_script_1]').click();
    const list = page.locator('[data-testid=node-panel] label:has-text("Parameters · comma separated") input');
    await list.pressSequentially('a,b, c');
    if (await list.inputValue() !== 'a,b, c') throw new Error(`typed: ${await list.inputValue()}`);
  });

  await step('first steps: the Sync API example switched on in its own page and called; its endpoint says while it is off', async () => {
    const address = `${server.base}/v1/api/vireon/examples/sync`;
    const callIt = () => page.evaluate(async (u) => (await fetch(u)).text(), address);
    await open('Build', 'Endpoints');
    const card = page.locator('[data-testid=endpoint-examples-sync]');
    await card.locator('[data-testid=endpoint-disabled]').waitFor();
    if (!(await callIt()).includes('Not Enable')) throw new Error('a disabled endpoint answered');
    await card.locator('button:has-text("Open workflow")').click();
    await page.waitForSelector('[data-testid=enabled-state]:text-is("disabled")');
    await page.click('label:has([data-testid=workflow-enabled])');
    await page.waitForSelector('[data-testid=enabled-state]:text-is("enabled")');
    await shot('10d-enabled');
    const answer = await callIt();
    if (!answer.includes('hello from the synchronous API')) throw new Error(`the call: ${answer}`);
    // Its test data ("{}") is not what a call gives the trigger: the panel shows the shape beside it and wraps it.
    await page.locator('[data-testid=node-api]').click();
    await page.waitForSelector('[data-testid=test-data-shape][data-live=false]');
    await page.waitForSelector('[data-testid=call-shape]:has-text("/v1/api/vireon/examples/sync")');
    await page.click('[data-testid=wrap-test-data]');
    await page.waitForSelector('[data-testid=test-data-shape][data-live=true]:has-text("{{api.output.0.Body.<field>}}")');
    await shot('10e-test-data');
    // Tested, the trigger's output has the shape the call just made gave it; its field paths are
    // offered after "{{" in a later node.
    const outputOf = (uid) => page.evaluate(async ([wid, u]) => {
      const r = await fetch('/v1/execution/get', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ workflowId: wid, uid: u, engine: 'standard' }) });
      return (await r.json()).response.apps.find((a) => a.instId === 'api').runtime.output;
    }, [Number(page.url().match(/workflow\/(\d+)/)[1]), uid]);
    const called = await page.evaluate(async (wid) => {
      const r = await fetch('/v1/execution/list', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ workflowId: wid, limit: 1 }) });
      return (await r.json()).response.list[0].uid;
    }, Number(page.url().match(/workflow\/(\d+)/)[1]));
    await page.click('.toolbar button:has-text("Test")');
    await page.waitForSelector('[data-testid=test-status]:has-text("done")');
    const [live, tested] = [await outputOf(called), await outputOf(await page.textContent('[data-testid=test-run] code'))];
    const shape = (o) => (Array.isArray(o) && o.length === 1 ? [Object.keys(o[0]).sort().join(), Object.keys(o[0].URL ?? {}).sort().join()].join(' / ') : JSON.stringify(o));
    if (shape(tested) !== shape(live)) throw new Error(`a test's output ${shape(tested)}, a call's ${shape(live)}`);
    await dropTemplate('IF', 700, 250);
    await drag('[data-testid=node-output] .react-flow__handle.source', '[data-testid=node-if_1] .react-flow__handle.target');
    await page.locator('[data-testid=node-if_1]').click();
    await page.click('[data-testid=node-panel] button:has-text("+ Condition")');
    await page.locator('[data-testid=node-panel] input[aria-label="Value 1"]').pressSequentially('{{api.output.0.H');
    await page.waitForSelector('.expr-menu >> text={{api.output.0.Header.Content-Type}}');
    await shot('10f-field-paths');
    // A new API trigger starts with a call's request as its test data.
    await dropTemplate('async-api', 300, 480);
    await page.locator('[data-testid=node-async_api_1]').click();
    await page.waitForSelector('[data-testid=test-data-shape][data-live=true] [data-testid=call-shape]');
    await open('Build', 'Endpoints');
    await page.locator('[data-testid=endpoint-examples-sync] [data-testid=endpoint-url]').waitFor();
    if (await page.locator('[data-testid=endpoint-examples-sync] [data-testid=endpoint-disabled]').count()) throw new Error('an enabled endpoint is called disabled');
    // Off again from its page: the examples stay as they came.
    await page.locator('[data-testid=endpoint-examples-sync] button:has-text("Open workflow")').click();
    await page.click('label:has([data-testid=workflow-enabled])');
    await page.waitForSelector('[data-testid=enabled-state]:text-is("disabled")');
  });

  await step('environment variables: refused number, add, change, delete', async () => {
    await open('Data', 'Variables');
    await page.waitForSelector('[data-testid=env-variables] td:has-text("No variables")');
    await page.fill('input[aria-label="New key"]', 'retries');
    await page.selectOption('select[aria-label="New type"]', 'number');
    await page.fill('input[aria-label="New value"]', 'many');
    await page.click('button:has-text("Add variable")');
    await page.waitForSelector('[data-testid=env-variables] .field-error:has-text("many is not number format")');
    await page.fill('input[aria-label="New value"]', '3');
    await page.click('button:has-text("Add variable")');
    await page.waitForSelector('[data-testid=env-variables] td:has-text("retries")');
    await page.click('tr:has-text("retries") button:has-text("Edit")');
    await page.fill('input[aria-label="Value of retries"]', '5');
    await page.click('tr:has-text("retries") button:has-text("Save")');
    await page.waitForSelector('input[aria-label="Value of retries"]', { state: 'detached' });
    await shot('11-variables');
    await page.click('button[aria-label="Delete retries"]');
    await page.waitForSelector('[data-testid=env-variables] td:has-text("No variables")');
  });

  await step('settings: retention refused and saved, the voice tools shown', async () => {
    await open('System', 'Settings');
    await page.waitForSelector('[data-testid=log-setting] input[aria-label=Days]');
    if (await page.inputValue('input[aria-label=Days]') !== '30') throw new Error('the default is 30 days');
    await page.fill('input[aria-label=Days]', '0');
    await page.click('button:has-text("Save retention")');
    await page.waitForSelector('[data-testid=note-log]:has-text("Invalid Days")');
    await page.fill('input[aria-label=Days]', '7');
    await page.check('input[aria-label="Delete old runs"]');
    await page.click('button:has-text("Save retention")');
    await page.waitForSelector('[data-testid=note-log]:has-text("Saved.")');
    await page.waitForSelector('[data-testid=va-tools] .tag');
    await shot('12-settings');
    await page.reload();
    await page.waitForSelector('[data-testid=log-setting] input[aria-label=Days]');
    if (await page.inputValue('input[aria-label=Days]') !== '7') throw new Error('the saved days are read back');
  });

  await step('files: a folder, a file written and read back, deleted', async () => {
    await open('Data', 'Files');
    await page.waitForSelector('[data-testid=files] td:has-text("No files")');
    await page.fill('[data-testid=files] input[aria-label="New name"]', 'docs');
    await page.click('[data-testid=files] button:has-text("New folder")');
    await page.click('[data-testid=files] a:has-text("docs/")');
    await page.waitForSelector('[data-testid=files-dir]:has-text("/docs")');
    await page.fill('[data-testid=files] input[aria-label="New name"]', 'a.txt');
    await page.click('[data-testid=files] button:has-text("New file")');
    await page.fill('textarea[aria-label="File content"]', 'written in the browser');
    await page.click('button:has-text("Save file")');
    await page.waitForSelector('[data-testid=file-note]:has-text("Saved, 22 bytes.")');
    const back = await page.evaluate(async () => (await (await fetch('/v1/file/detail', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ key: 'docs/a.txt' }) })).json()).response.content);
    if (back !== 'written in the browser') throw new Error(`read back: ${back}`);
    await shot('12b-files');
    await page.click('button[aria-label="Delete a.txt"]');
    await page.waitForSelector('[data-testid=files] td:has-text("No files")');
  });

  await step('snippets: created, edited in Monaco, run, renamed, searched, deleted', async () => {
    await open('Data', 'Snippets');
    await page.waitForSelector('[data-testid=snippets] td:has-text("No snippets")');
    await page.click('[data-testid=snippets] button:has-text("New snippet")');
    await page.fill('input[aria-label="Snippet name"]', 'hello.py');
    await page.waitForSelector('[data-testid=snippet-open] [data-testid=code-python] .monaco-editor');
    await page.locator('[data-testid=snippet-open] .monaco-editor').click();
    await page.keyboard.type('print("hi from a snippet")');
    await page.click('button:has-text("Save snippet")');
    await page.waitForSelector('[data-testid=snippets] a:has-text("hello.py")');
    await page.waitForSelector('[data-testid=snippet-open] code:has-text("/snippet/")');
    await page.click('[data-testid=snippet-open] button:has-text("Run")');
    await page.waitForSelector('[data-testid=snippet-output]:has-text("hi from a snippet")', { timeout: 30000 });
    await shot('12c-snippets');
    await page.fill('input[aria-label="Snippet name"]', 'renamed.py');
    await page.click('button:has-text("Save snippet")');
    await page.waitForSelector('[data-testid=snippets] a:has-text("renamed.py")');
    const listed = await page.evaluate(async () => (await (await fetch('/v1/snippet/list', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })).json()).response);
    if (listed.total !== 1 || listed.list[0].filename !== 'renamed.py') throw new Error(`after the rename: ${JSON.stringify(listed)}`);
    const saved = await page.evaluate(async (id) => (await (await fetch('/v1/snippet/get/' + id)).json()).response.code, listed.list[0].id);
    if (!saved.includes('print("hi from a snippet")')) throw new Error(`saved code: ${saved}`);
    await page.fill('input[aria-label="Search snippets"]', 'nothing-like-it');
    await page.waitForSelector('[data-testid=snippets] td:has-text("No snippets")');
    await page.fill('input[aria-label="Search snippets"]', 'RENAMED');
    await page.click('button[aria-label="Delete renamed.py"]');
    await page.waitForSelector('[data-testid=snippets] td:has-text("No snippets")');
  });

  await step('uploads: a file up and back down', async () => {
    await open('Data', 'Uploads');
    await page.setInputFiles('[data-testid=upload-file]', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded in the browser') });
    await page.waitForSelector('[data-testid=file-id]');
    const href = await page.getAttribute('[data-testid=download]', 'href');
    const body = await page.evaluate(async (u) => (await fetch(u)).text(), href);
    if (body !== 'uploaded in the browser') throw new Error(`downloaded: ${body}`);
    await shot('13-uploads');
  });

  await step('knowledge bases: a failed embedding keeps its row, which is deleted', async () => {
    const fileId = await page.textContent('[data-testid=file-id]');
    await open('Data', 'Knowledge');
    await page.waitForSelector('[data-testid=knowledge] .empty');
    await page.click('button:has-text("New knowledge base")');
    await page.fill('[data-testid=knowledge-form] input[name=fileId]', fileId);
    await page.fill('[data-testid=knowledge-form] input[name=dbServer]', 'http://127.0.0.1:1');
    await page.fill('[data-testid=knowledge-form] input[name=llmServer]', 'http://127.0.0.1:1');
    await page.click('button:has-text("List the server\'s models")');
    await page.waitForSelector('[data-testid=no-models]');
    await page.click('[data-testid=knowledge-form] button:has-text("Save")');
    await page.waitForSelector('[data-testid=knowledge-error]');
    await page.waitForSelector('[data-testid=knowledge-row]:has-text("notes.txt")');
    await shot('13b-knowledge');
    await page.click('[data-testid=knowledge-form] button:has-text("Cancel")');
    await page.click('button[aria-label="Delete notes.txt"]');
    await page.waitForSelector('[data-testid=knowledge] .empty');
  });

  await step('system: this node, the release check and the upgrade', async () => {
    await open('System', 'System');
    await page.waitForSelector('[data-testid=nodes] tbody tr');
    await page.click('button:has-text("Check for a new release")');
    await page.waitForSelector('[data-testid=system-message]:has-text("ReleaseServiceEndpoint")');
    await page.waitForSelector('[data-testid=releases] tbody tr .name:has-text("installed")');
    await shot('14-system');
  });

  await step('a form: design it, fill it in, the run starts; the submission and the approvals pages', async () => {
    const api = await apiClient(server.base, 'vireon', NEW_PASSWORD);
    const made = await api('/workflow/create', {
      name: 'Order form', desc: 'd', engine: 'standard',
      apps: [{ instId: 'order', name: 'Order', template: 'form-trigger', positions: [100, 100], connections: [], parameters: {} }],
    });
    if (!made?.id) throw new Error(`create: ${JSON.stringify(made)}`);
    await api('/workflow/enabled', { id: made.id });
    await page.goto(`${server.base}/#/workflow/${made.id}`);
    await page.locator('[data-testid=node-order]').click();
    await page.click('text=Design the form');
    await page.waitForSelector('[data-testid=form-designer]');
    await page.fill('input[aria-label="Form name"]', 'Order');
    const editor = '[data-testid=field-editor]';
    // One field of every kind, each with its label, required flag, default and help text.
    async function addField(label, kind, { choices, required, help, setDefault } = {}) {
      await page.fill('input[aria-label="Field label"]', label);
      await page.selectOption('select[aria-label="Field type"]', kind);
      if (choices) await page.fill('input[aria-label="Field choices"]', choices);
      if (setDefault) await setDefault();
      await page.fill('input[aria-label="Field help"]', help ?? '');
      await page.setChecked('input[aria-label="Field required"]', !!required);
      await page.click('button:has-text("Add field")');
    }
    await addField('Quantity', 'number', { required: true, setDefault: () => page.fill(`${editor} input[aria-label=Quantity]`, '2') });
    await addField('Notes', 'textarea', { required: true, help: 'Anything we should know' });
    await addField('Size', 'select', { choices: 'Small, Medium, Large', setDefault: () => page.selectOption(`${editor} select[aria-label=Size]`, { label: 'Medium' }) });
    await addField('Colour', 'radio', { choices: 'Red, Blue' });
    await addField('Extras', 'checkbox', { choices: 'Bag, Card, Ribbon', help: 'as many as you like' });
    await addField('Day', 'date', { setDefault: () => page.fill(`${editor} input[aria-label=Day]`, '2026-12-24') });
    await addField('Pick-up time', 'time');
    await addField('Gift', 'switch');
    await addField('Receipt', 'file', { help: 'a scan or a photo' });
    await page.waitForSelector('[data-testid=designed-receipt]');
    // A field changed after it was added.
    await page.click('button[aria-label="Edit colour"]');
    await page.fill('input[aria-label="Field choices"]', 'Red, Green, Blue');
    await page.click('button:has-text("Change field")');
    await page.waitForSelector('[data-testid=designed-colour]:has-text("Red, Green, Blue")');
    if ((await page.textContent('[data-testid=designed-size]')).indexOf('Medium') < 0) throw new Error('the select\'s default is shown');
    await page.click('button:has-text("Save form")');
    await page.waitForSelector('[data-testid=form-saved]');
    await shot('10-form-designer');
    await page.click('text=Open the form');
    await fillOrder(page, 'Leave at the door');
    await shot('10b-form-fill');
    // Disabled, the workflow takes no submission, and the form says why.
    await api('/workflow/enabled', { id: made.id });
    await page.click('[data-testid=form-fill] button:has-text("Submit")');
    await page.waitForSelector("[data-testid=form-error]:has-text(\"This form's workflow is disabled\")");
    await api('/workflow/enabled', { id: made.id });
    await page.click('[data-testid=form-fill] button:has-text("Submit")');
    await page.waitForSelector('[data-testid=form-started]');
    await open('People', 'Forms');
    await page.waitForSelector('[data-testid=forms] a.name:has-text("Order")');
    await page.click('[data-testid=forms] a.name:has-text("Order")');
    await page.waitForSelector('[data-testid=form-inst-status]:has-text("done")');
    const v = await page.inputValue('[data-testid=form-inst] input[aria-label=Quantity]');
    if (v !== '4') throw new Error(`submitted value shown: ${v}`);
    if (!(await page.isChecked('[data-testid=field-extras] label:has-text("Ribbon") input'))) throw new Error('the submitted checkboxes are shown');
    if (await page.inputValue('[data-testid=form-inst] select[aria-label=Size]') !== '3') throw new Error('the submitted choice is shown');
    // What the form sent: a value of each field's kind under its key.
    const submitted = await page.evaluate(async () => {
      const q = new URLSearchParams(location.hash.split('?')[1]);
      const r = await fetch('/v1/form/inst', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ executionUid: q.get('execution_uid'), instId: q.get('inst_id'), opId: Number(q.get('op_id')) }) });
      return (await r.json()).response.submitData;
    });
    const { receipt, ...rest } = submitted;
    const expected = { quantity: 4, notes: 'Leave at the door', size: 3, colour: 2, extras: [1, 3], day: '2026-12-24', pick_up_time: '10:30:00', gift: true };
    if (JSON.stringify(rest, Object.keys(expected).sort()) !== JSON.stringify(expected, Object.keys(expected).sort()) || !/^[0-9a-f]{32}$/.test(receipt))
      throw new Error(`submitted: ${JSON.stringify(submitted)}`);
    orderForm = { id: made.id };
    if (!(await page.locator('[data-testid=form-inst] input[aria-label=Quantity]').isDisabled())) throw new Error('a submitted form is read only');
    await shot('11-form-submitted');
    await open('People', 'Approvals');
    await page.waitForSelector('[data-testid=approvals] td:has-text("No approvals")');
    await page.selectOption('select[aria-label="Approval status"]', '');
    await page.waitForSelector('[data-testid=approvals] td:has-text("No approvals")');
    await shot('15-approvals');
  });

  await step('templates: browse, read one, clone it into my workflows', async () => {
    await open('Build', 'Templates');
    await page.waitForSelector('[data-testid=templates] a.name:has-text("Daily report")');
    await page.waitForSelector('[data-testid=templates] tr:has-text("Daily report") .tag:has-text("Do nothing")');
    await shot('15-templates');
    await page.click('[data-testid=templates] a.name:has-text("Daily report")');
    await page.waitForSelector('[data-testid=template-detail] td:has-text("Idle")');
    await page.waitForSelector('[data-testid=template-detail] >> text=Collects the day');
    await shot('16-template');
    await page.click('button:has-text("Clone into my workflows")');
    await page.waitForURL(/#\/workflow\/\d+$/);
    await page.waitForSelector('[data-testid=node-idle]');
    const name = await page.inputValue('input[aria-label="Workflow name"]');
    if (name !== '[Template] Daily report') throw new Error(`the copy's name: ${name}`);
    await shot('17-cloned');
  });

  await step('open an imported example and test it', async () => {
    await page.goto(server.base + '/#/');
    await page.fill('input[aria-label=Search]', 'Sync API');
    await page.click('a.name:has-text("Sync API")');
    await page.waitForSelector('[data-testid=node-api]');
    await page.click('button:has-text("Test")');
    await page.waitForSelector('[data-testid=test-status]:has-text("done")', { timeout: 30000 });
    await page.locator('[data-testid=node-api]').click();
    await page.waitForSelector('[data-testid=node-panel] .monaco-editor', { timeout: 30000 });
    await shot('07-example');
    await page.click('button:has-text("Open run")');
    await page.waitForSelector('[data-testid=run-status]:has-text("done")');
    await shot('08-run-view');
  });

  await step('the list: enable and read back, import a file, delete with confirmation', async () => {
    await page.goto(server.base + '/#/');
    await page.fill('input[aria-label=Search]', 'Parallel And');
    const toggle = page.locator('input[aria-label="Enable Parallel And Aggregation"]');
    await toggle.waitFor({ state: 'attached' });
    if (await toggle.isChecked()) throw new Error('examples start disabled');
    await page.locator('tr:has-text("Parallel And Aggregation") .switch').click();
    await page.waitForFunction(() => document.querySelector('input[aria-label="Enable Parallel And Aggregation"]')?.checked === true);
    await page.fill('input[aria-label=Search]', '');
    await page.setInputFiles('[data-testid=import-file]', fileURLToPath(new URL('../../examples/Delay.json', import.meta.url)));
    await page.waitForURL(/#\/workflow\/\d+$/);
    await page.waitForSelector('[data-testid=node-wait_2s]');
    await page.goto(server.base + '/#/');
    await page.fill('input[aria-label=Search]', 'Sleep for a period');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=workflow-list] tbody tr a.name').length === 2);
    await page.locator('tr:has-text("Sleep for a period") >> nth=0').locator('button:has-text("Delete")').click();
    await shot('09-delete');
    await page.click('[role=dialog] button:has-text("Delete")');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=workflow-list] tbody tr a.name').length === 1);
  });

  await step('export a workflow to a file and import it again', async () => {
    await page.goto(savedUrl);
    await page.waitForSelector('[data-testid=node-if_1]');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.toolbar button:has-text("Export")')]);
    if (download.suggestedFilename() !== 'Drawn in the browser.json') throw new Error(`file name: ${download.suggestedFilename()}`);
    const path = join(shots, 'exported.json');
    await download.saveAs(path);
    const exported = JSON.parse(readFileSync(path, 'utf8'));
    if (exported.name !== 'Drawn in the browser' || exported.apps?.length !== 4) throw new Error(`exported: ${JSON.stringify(exported).slice(0, 200)}`);
    await page.goto(server.base + '/#/');
    await page.setInputFiles('[data-testid=import-file]', path);
    await page.waitForURL((u) => /#\/workflow\/\d+$/.test(u.href) && u.href !== savedUrl);
    await page.waitForSelector('[data-testid=node-do_nothing_2]');
    const labels = await page.locator('.edge-label').allTextContents();
    if (!(labels.includes('true') && labels.includes('false'))) throw new Error(`imported branches: ${labels}`);
    const copy = Number(page.url().match(/workflow\/(\d+)$/)[1]);
    await (await apiClient(server.base, 'vireon', NEW_PASSWORD))('/workflow/delete', { ids: [copy] });
  });

  await step('script nodes open their code in the language they run', async () => {
    await page.goto(server.base + '/#/workflow/new');
    await page.waitForSelector('[data-testid=palette-python-script]');
    await dropTemplate('python-script', 470, 200);
    await page.locator('[data-testid=node-python_script_1]').click();
    await page.waitForSelector('[data-testid=node-panel] [data-testid=code-python] .monaco-editor');
    await dropTemplate('script-task', 470, 420);
    await page.locator('[data-testid=node-script_task_1]').click();
    await page.waitForSelector('[data-testid=node-panel] [data-testid=code-python] .monaco-editor');
    await page.selectOption('[data-testid=node-panel] label:has-text("Language") select', 'php');
    await page.waitForSelector('[data-testid=node-panel] [data-testid=code-php] .monaco-editor');
    await shot('10-script-node');
  });

  await step('analytics: the runs made above per day and per node; the schedules', async () => {
    // Five runs ended above ("Drawn in the browser", the form's, the Sync API example tested twice and called); the figures
    // reach their daily tables within the flush period, so the page is read again until then.
    await open('Insight', 'Analytics');
    for (const until = Date.now() + 30000; ;) {
      await page.waitForSelector('[data-testid=stat-done]:not(:has-text("…"))');
      if (await page.textContent('[data-testid=stat-done]') === '5' || Date.now() > until) break;
      await page.waitForTimeout(250);
      await page.reload();
    }
    const figure = async (id) => page.textContent(`[data-testid=${id}]`);
    const [runs, done, failed] = [await figure('stat-runs'), await figure('stat-done'), await figure('stat-failed')];
    if (runs !== '5' || done !== '5' || failed !== '0') throw new Error(`figures: ${runs} runs, ${done} done, ${failed} failed`);
    await page.waitForSelector('[data-testid=daily-chart] rect.b-done');
    await page.waitForSelector('[data-testid=places] .box-head .muted:has-text("API")');
    await page.selectOption('select[aria-label=Workflow]', { label: 'Drawn in the browser' });
    await page.waitForSelector('[data-testid=figures-if_1]');
    const cells = await page.locator('[data-testid=figures-do_nothing_1] td.num').allTextContents();
    if (cells[0] !== '1' || cells[2] !== '0') throw new Error(`do_nothing_1 figures: ${cells}`);
    if ((await page.textContent('[data-testid=stat-done]')) !== '1') throw new Error('the workflow\'s own runs');
    await shot('11-analytics');
    // A scheduled workflow, saved disabled, is listed with the timetable the server derived.
    const api = await apiClient(server.base, 'vireon', NEW_PASSWORD);
    const node = (instId, name, template, x, connections, parameters) => ({ instId, name, template, positions: [x, 200], connections, parameters });
    const made = await api('/workflow/create', { workflowId: 0, name: 'Every five minutes', desc: '', engine: 'standard', startAppInstId: '', endAppInstId: '',
      apps: [node('tick', 'Schedule', 'crontab', 100, ['idle'], { expr: '*/5 * * * *', allow_repeated: false }), node('idle', 'Idle', 'do-nothing', 400, [], {})] });
    if (!made?.id) throw new Error(`create: ${JSON.stringify(made)}`);
    await open('Build', 'Schedules');
    await page.waitForSelector('[data-testid=schedules] tr:has-text("Every five minutes") code:has-text("*/5 * * * *")');
    await shot('12-schedules');
  });

  await step('chatbots: listed, switched off and on, charted, deleted with confirmation', async () => {
    const id = await page.evaluate(async () => {
      const r = await fetch('/v1/workflow/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({
        workflowId: 0, name: 'Weekly report bot', desc: '', engine: 'standard',
        apps: [{ instId: 'cmd', name: 'cmd', template: 'telegram-bot-trigger', positions: [100, 100], connections: [],
          parameters: { cred: -1, command: '/report', cmd_parameters: [], targets: [], msg_type: 'text', event_type: '', keyword_match: 'exact', debug_data: '' } }] }) });
      return (await r.json()).response.id;
    });
    if (!id) throw new Error('chatbot workflow not created');
    await page.goto(server.base + '/#/');
    await open('People', 'Chatbots');
    const row = page.locator('[data-testid=chatbot-list] tr:has-text("Weekly report bot")');
    await row.locator('code:has-text("/report")').waitFor();
    await page.waitForSelector('[data-testid=kefu-list] td:has-text("No customer-service accounts.")');
    const toggle = row.locator('input[aria-label="Enable Weekly report bot"]');
    const was = await toggle.isChecked();
    await row.locator('.switch').click();
    await page.waitForFunction((on) => document.querySelector('input[aria-label="Enable Weekly report bot"]')?.checked === on, !was);
    await row.locator('.switch').click();
    await page.waitForFunction((on) => document.querySelector('input[aria-label="Enable Weekly report bot"]')?.checked === on, was);
    await page.fill('input[aria-label="Search chatbots"]', 'no-such-bot');
    await page.waitForSelector('[data-testid=chatbot-list] td:has-text("No chatbot matches.")');
    await page.fill('input[aria-label="Search chatbots"]', '');
    await row.locator('button:has-text("Figures")').click();
    await page.waitForURL(/#\/chatbots\?chatbot=\d+&range=7$/);
    await page.waitForSelector('[data-testid=stat-received]:has-text("0")');
    await page.waitForSelector('[data-testid=stat-avg-active]:has-text("0")');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=chart-received] rect.hit').length === 8);
    await page.click('[data-testid=chatbot-figures] .segmented button:has-text("30 days")');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=chart-active-users] rect.hit').length === 31);
    const chosen = await page.inputValue('select[aria-label=Chatbot]');
    if (!(await page.locator(`select[aria-label=Chatbot] option[value="${chosen}"]`).textContent()).includes('Weekly report bot')) throw new Error('the charted chatbot is another');
    await shot('13a-chatbots');
    await row.locator('button:has-text("Delete")').click();
    await page.click('[role=dialog] button:has-text("Delete")');
    await row.waitFor({ state: 'detached' });
  });

  await step('daemons: start a daemon workflow, see its process, stop it', async () => {
    const id = await page.evaluate(async () => {
      const r = await fetch('/v1/workflow/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({
        workflowId: 0, name: 'Keeps a script running', desc: '', engine: 'standard',
        apps: [{ instId: 'daemon', name: 'daemon', template: 'daemon', positions: [100, 100], connections: [],
          parameters: { language: 'python3', code: 'import time\ntime.sleep(60)\n', type: 'cmd', params: [], process_count: 1, fail_try_count: -1 } }] }) });
      return (await r.json()).response.id;
    });
    if (!id) throw new Error('daemon workflow not created');
    await page.goto(server.base + '/#/daemons');
    const row = page.locator('[data-testid=daemon-list] tr:has-text("Keeps a script running")');
    await row.locator('button:has-text("Start")').click();
    await page.waitForSelector(`[data-testid=daemon-running-${id}] .count:has-text("1")`);
    await page.waitForSelector(`[data-testid=daemon-running-${id}] >> text=/pid [1-9]/`);
    await shot('13-daemons');
    await row.locator('button:has-text("Stop")').click();
    await page.waitForSelector(`[data-testid=daemon-running-${id}] .count:has-text("0")`);
  });

  await step('the inbox: the unread count, a message read, marked read and deleted', async () => {
    // The analytics page's places found no geolocation database and left a notice.
    await page.goto(server.base + '/#/');
    await page.waitForSelector('[data-testid=unread] .count:text-is("1")');
    await page.click('[data-testid=unread]');
    const row = page.locator('[data-testid=inbox] tr:has-text("Visit Map function is limited")');
    await row.locator('.tag:has-text("new")').waitFor();
    await page.click('[data-testid=inbox] .segmented button:has-text("Unread")');
    await row.waitFor();
    await row.locator('input[type=checkbox]').check();
    await page.click('[data-testid=inbox] button:text-is("Mark read")');
    await page.waitForSelector('[data-testid=inbox] td:has-text("No messages")');
    await page.waitForSelector('[data-testid=unread] .count', { state: 'detached' });
    await page.click('[data-testid=inbox] .segmented button:has-text("All")');
    await row.locator('a.name').click();
    await page.waitForSelector('[data-testid=message-detail] >> text=GeoLite2-City.mmdb');
    await page.waitForSelector('[data-testid=message-links] a[href^="https://"]');
    await shot('18-inbox');
    await row.locator('button:has-text("Delete")').click();
    await page.waitForSelector('[data-testid=inbox] td:has-text("No messages")');
  });

  await step('an approval waiting for me: counted in the bar, shown in the inbox, its content as fields, decided', async () => {
    const api = await apiClient(server.base, 'vireon', NEW_PASSWORD);
    const content = JSON.stringify({ order: JSON.stringify({ qty: 2, note: 'Leave at the door' }), from: 'alice' });
    const made = await api('/workflow/create', { name: 'Needs a decision', desc: '', engine: 'standard', apps: [
      { instId: 'start', name: 'Start', template: 'start-trigger', positions: [100, 100], connections: ['ask'], parameters: {} },
      { instId: 'ask', name: 'Ask', template: 'approval', positions: [400, 100], connections: [], parameters: {
        title: 'Order to approve', content, attr: 'Any', members: ['vireon'], channel: ['Web'], timeout: 0, yes: 'Yes', no: 'No', telegram_cred: -1, true: '', false: '', timeout_branch: '' } }] });
    if (!made?.id) throw new Error(`create: ${JSON.stringify(made)}`);
    await api('/workflow/enabled', { id: made.id });
    await api('/workflow/run', { id: made.id });
    await page.goto(server.base + '/#/');
    // The bar reads the count on each change of page, and the run may reach its approval after
    // the first read: away and back, until it shows (a click on the page shown changes nothing).
    for (const until = Date.now() + 30000; !(await page.locator('[data-testid=pending-approvals] .count:text-is("1")').count());) {
      if (Date.now() > until) throw new Error('no count of the waiting approval');
      await page.waitForTimeout(200);
      await page.click('[data-testid=nav-System]');
      await page.click('[data-testid=nav-Build]');
    }
    await page.click('[data-testid=unread]');
    const box = page.locator('[data-testid=inbox-approvals]');
    await box.locator('text=1 approval waiting for your decision').waitFor();
    await box.locator('dt:text-is("Note") + dd:has-text("Leave at the door")').waitFor();
    await box.locator('dt:text-is("Qty") + dd:has-text("2")').waitFor();
    await shot('18b-inbox-approval');
    await box.locator('a:has-text("Decide in Approvals")').click();
    const row = page.locator('[data-testid=approvals] tr:has-text("Order to approve")');
    await row.locator('dt:text-is("From") + dd:has-text("alice")').waitFor();
    if ((await row.textContent()).includes('{')) throw new Error(`raw content: ${await row.textContent()}`);
    await shot('18c-approvals');
    await row.locator('button:has-text("Agree")').click();
    await page.waitForSelector('[data-testid=pending-approvals]', { state: 'detached' });
  });

  await step('published endpoints: listed with address, check and calls that work; the node shows the address; publish', async () => {
    const api = await apiClient(server.base, 'vireon', NEW_PASSWORD);
    const made = await api('/workflow/create', { name: 'Greeting endpoint', desc: '', engine: 'standard', apps: [
      { instId: 'hello', name: 'Hello', template: 'sync-api', positions: [100, 100], connections: [], parameters: {
        module: 'e2e', function: 'hello', method: 'POST', login_verification: 'Token', header_token: 'T0ken-e2e', header_user: '', header_password: '', whitelist_ips: '', debug_data: '' } }] });
    if (!made?.id) throw new Error(`create: ${JSON.stringify(made)}`);
    await api('/workflow/enabled', { id: made.id });
    await open('Build', 'Endpoints');
    const card = page.locator('[data-testid=endpoint-e2e-hello]');
    const url = `${server.base}/v1/api/vireon/e2e/hello`;
    await card.locator(`[data-testid=endpoint-url]:text-is("${url}")`).waitFor();
    await card.locator('[data-testid=endpoint-check]:has-text("Token")').waitFor();
    await card.locator('[data-testid=curl-api]').waitFor();
    const curl = await card.locator('[data-testid=curl-api]').textContent();
    const hook = await card.locator('[data-testid=curl-webhook]').textContent();
    if (!curl.includes(`'${url}'`) || !curl.includes("'Token: <token>'") || !curl.startsWith('curl -X POST')) throw new Error(`sync call: ${curl}`);
    await page.selectOption('select[aria-label=Module]', 'e2e');
    await page.waitForSelector('[data-testid=endpoints] section.endpoint >> nth=0');
    if (await page.locator('[data-testid=endpoints] section.endpoint').count() !== 1) throw new Error('the module filter');
    await shot('19-endpoints');
    // The addresses answer: the endpoint with its token, the webhook with the raw body.
    const called = await page.evaluate(async (u) => (await fetch(u, { method: 'POST', headers: { 'Content-Type': 'application/json', Token: 'T0ken-e2e' }, body: '{}' })).text(), url);
    if (called.includes('"error"')) throw new Error(`the endpoint: ${called}`);
    const hookUrl = hook.match(/'(http[^']+)'/)[1];
    // The webhook checks its caller as the endpoint does: its example names the token too.
    if (!hook.includes("'Token: <token>'")) throw new Error(`webhook call: ${hook}`);
    const refused = await page.evaluate(async (u) => (await fetch(u, { method: 'POST', body: '{"a":1}' })).json(), hookUrl);
    if (refused?.response?.error?.message !== 'Token is required') throw new Error(`the webhook without its token: ${JSON.stringify(refused)}`);
    const hooked = await page.evaluate(async (u) => (await fetch(u, { method: 'POST', headers: { Token: 'T0ken-e2e' }, body: '{"a":1}' })).json(), hookUrl);
    if (!hooked?.response?.Uid) throw new Error(`the webhook ${hookUrl}: ${JSON.stringify(hooked)}`);
    // The trigger node's form shows the same address; the workflow is published as a template.
    await card.locator('button:has-text("Open workflow")').click();
    await page.locator('[data-testid=node-hello]').click();
    await page.waitForSelector(`[data-testid=api-url]:text-is("${url}")`);
    await shot('20-api-node');
    await page.click('.toolbar button:has-text("Settings")');
    await page.click('[data-testid=settings] button:has-text("Publish as template")');
    await page.waitForSelector('[data-testid=publish-note]:has-text("Sent")');
    // Deleted, the workflow leaves the list.
    await api('/workflow/delete', { ids: [made.id] });
    await open('Build', 'Endpoints');
    await page.waitForSelector('[data-testid=endpoints] section.endpoint >> nth=0');
    if (await page.locator('[data-testid=endpoint-e2e-hello]').count() !== 0) throw new Error('a deleted workflow is listed');
  });

  await step('the Go plug-in node checks its code', async () => {
    await page.goto(server.base + '/#/workflow/new');
    await page.waitForSelector('[data-testid=palette-go-plugin]');
    await dropTemplate('go-plugin', 470, 200);
    await page.locator('[data-testid=node-go_plugin_1]').click();
    await page.waitForSelector('[data-testid=node-panel] [data-testid=code-go] .monaco-editor');
    await page.click('[data-testid=go-plugin-check] button');
    // Whether or not the host has Go, the answer is shown at the node.
    await page.waitForSelector('[data-testid=go-plugin-result]', { timeout: 90000 });
    await shot('21-go-plugin');
  });

  await step('the Telegram example tested: its reply says a test run has no chat message; a node chosen stays in view beside its panel; the run view lists every node inside its panel', async () => {
    await page.goto(server.base + '/#/');
    await page.fill('input[aria-label=Search]', 'Telegram Bot');
    await page.click('a.name:has-text("Telegram Bot")');
    await page.waitForSelector('[data-testid=node-welcome]');
    await page.click('.toolbar button:has-text("Test")');
    await page.waitForSelector('[data-testid=test-status]:has-text("error")');
    await page.waitForSelector('[data-testid=node-welcome] .app-node-issues:has-text("A test run has no chat message to answer: send the bot /demo")');
    // The right-most node, chosen: its panel narrows the canvas, which keeps every node in view;
    // closed, the view is as it was.
    const far = page.locator('[data-testid=node-reply_about]');
    const before = await far.boundingBox();
    await far.click();
    await page.waitForSelector('[data-testid=node-panel]');
    await page.waitForTimeout(100);
    const panel = await page.locator('[data-testid=side]').boundingBox();
    const rights = async () => page.locator('.react-flow__node').evaluateAll((ns) => Math.max(...ns.map((n) => n.getBoundingClientRect().right)));
    if (await rights() > panel.x) throw new Error(`the nodes end at ${await rights()}, under the panel from ${panel.x}`);
    await shot('24-telegram-chosen');
    await page.click('[data-testid=node-panel] button[aria-label=Close]');
    await page.waitForSelector('[data-testid=node-panel]', { state: 'detached' });
    await page.waitForTimeout(100);
    const after = await far.boundingBox();
    if (Math.abs(after.x - before.x) > 1 || Math.abs(after.y - before.y) > 1) throw new Error(`the view closed: ${JSON.stringify(after)}, not ${JSON.stringify(before)}`);
    await page.locator('[data-testid=node-welcome]').click();
    await page.locator('[data-testid=test-run-hint]:has-text("send the bot /demo")').scrollIntoViewIfNeeded();
    await shot('24b-telegram-test-hint');
    await page.click('button:has-text("Open run")');
    await page.waitForSelector('[data-testid=run-status]:has-text("error")');
    const legend = page.locator('[data-testid=run-legend] li');
    await legend.nth(8).waitFor();
    const edge = (await page.locator('.side').boundingBox());
    const ends = await legend.evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().right));
    if (ends.some((r) => r > edge.x + edge.width)) throw new Error(`the run's nodes end at ${ends}, the panel at ${edge.x + edge.width}`);
    await shot('24c-telegram-run');
    await page.locator('[data-testid=run-legend] li:has-text("Welcome")').click();
    await page.waitForSelector('[data-testid=test-run-hint]:has-text("send the bot /demo")');
  });

  await step('errors at their cause: a refused timetable at its node, an output that is no JSON, a traceback as text, an undeclared variable', async () => {
    const api = await apiClient(server.base, 'vireon', NEW_PASSWORD);
    const node = (instId, name, template, x, connections, parameters, more = {}) => ({ instId, name, template, positions: [x, 200], connections, parameters, ...more });
    const timed = await api('/workflow/create', { name: 'Every hour', desc: '', engine: 'standard', apps: [
      node('tick', 'Schedule', 'crontab', 100, ['idle'], { expr: '0 * * * *', allow_repeated: true }), node('idle', 'Idle', 'do-nothing', 400, [], {})] });
    await page.goto(`${server.base}/#/workflow/${timed.id}`);
    await page.locator('[data-testid=node-tick]').click();
    await page.locator('[data-testid=node-panel] label:has-text("Cron expression") input').fill('1 2 3 4 5 6 7 8 9');
    await page.click('.toolbar button:has-text("Save")');
    await page.waitForSelector('[data-testid=node-tick] .app-node-issues:has-text("Expected 5/6 fields")');
    if (await page.locator('.error-box.slim').count()) throw new Error('the refusal is a banner too');
    await shot('21b-cron-at-node');
    const made = await api('/workflow/create', { name: 'Fails in three ways', desc: '', engine: 'standard', apps: [
      node('start', 'Start', 'start-trigger', 100, ['out'], {}),
      node('out', 'Answer', 'workflow-output', 350, ['py'], { workflow_output: '{"id": {{start.output.id}} }' }),
      node('py', 'Divide', 'python-script', 600, ['remember'], { code: 'print(1/0)\n', snippet: '', snippet_operation: '', type: 'cmd', params: [], timeout: 60 },
),
      node('remember', 'Remember', 'local-variable', 850, [], { operation: 'set', key: 'last_tick', value: '1' })] });
    if (!made?.id) throw new Error(`create: ${JSON.stringify(made)}`);
    await page.goto(`${server.base}/#/workflow/${made.id}`);
    await page.click('.toolbar button:has-text("Test")');
    await page.waitForSelector('[data-testid=test-status]:text-matches("done|error|failed")', { timeout: 60000 });
    await page.waitForSelector('[data-testid=node-out] .app-node-issues:has-text("not valid JSON")');
    await page.waitForSelector('[data-testid=node-out] .app-node-issues:has-text("{{start.output.id}} resolved to nothing")');
    await page.locator('[data-testid=node-py]').click();
    const error = page.locator('[data-testid=runtime-error]');
    await error.waitFor();
    const text = await error.textContent();
    if (!text.startsWith('ZeroDivisionError') || text.includes('\\n')) throw new Error(`the traceback: ${text}`);
    await shot('21c-traceback');
    // The variable node, tested from itself: it names no declared variable.
    await page.locator('[data-testid=node-remember]').click();
    await page.click('.canvas-tools button:has-text("Test from here")');
    await page.waitForSelector('[data-testid=undeclared-variable]:has-text("declare it under Variables")');
  });

  let alicePassword = 'Al1ce#first';
  await step('accounts: created (the password rule at its field), found, reset, disabled, enabled', async () => {
    await open('People', 'Accounts');
    await page.waitForSelector('[data-testid=account-vireon]');
    await page.click('button:has-text("New account")');
    await page.fill('[data-testid=new-account] input[name=username]', 'alice');
    await page.fill('[data-testid=new-account] input[name=newPassword]', 'short');
    await page.fill('[data-testid=new-account] input[name=passwordAgain]', 'short');
    await page.click('[data-testid=new-account] button:has-text("Create")');
    await page.waitForSelector('[data-testid=new-account-password-error]:has-text("password need number")');
    await page.fill('[data-testid=new-account] input[name=newPassword]', 'Al1ce#zero');
    await page.fill('[data-testid=new-account] input[name=passwordAgain]', 'Al1ce#zero');
    await page.click('[data-testid=new-account] button:has-text("Create")');
    await page.waitForSelector('[data-testid=account-alice]');
    await page.fill('input[aria-label="Search accounts"]', 'ALI');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=account-admin] tbody tr').length === 1);
    await page.locator('[data-testid=account-alice] button:has-text("Reset password")').click();
    await page.fill('[data-testid=reset-password] input[name=resetPassword]', 'nouppercase1#');
    await page.click('[data-testid=reset-password] button:has-text("Set password")');
    await page.waitForSelector('[data-testid=reset-password-error]:has-text("password need A-Z")');
    await page.fill('[data-testid=reset-password] input[name=resetPassword]', alicePassword);
    await page.click('[data-testid=reset-password] button:has-text("Set password")');
    await page.waitForSelector('[data-testid=reset-password]', { state: 'detached' });
    await shot('22-accounts');
    // Disabled, alice cannot sign in; enabled again, she can.
    await page.locator('[data-testid=account-alice] .switch').click();
    await page.waitForSelector('[data-testid=disabled-accounts] button:has-text("Enable alice")');
    await page.waitForSelector('[data-testid=account-alice]', { state: 'detached' });
    const refused = await (await fetch(`${server.base}/v1/user/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'alice', password: alicePassword }) })).json();
    if (refused.response?.error?.message !== 'invalid user or password not right') throw new Error(`disabled sign-in: ${JSON.stringify(refused)}`);
    await page.click('[data-testid=disabled-accounts] button:has-text("Enable alice")');
    await page.waitForSelector('[data-testid=account-alice]');
  });

  await step('an ordinary user: the administration refused, the owner\'s form filled in, her own password changed', async () => {
    const other = await context.browser().newContext({ viewport: { width: 1440, height: 900 } });
    const her = await other.newPage();
    her.setDefaultTimeout(30000);
    her.on('pageerror', (e) => consoleErrors.push(String(e)));
    try {
      await her.goto(server.base + '/');
      await her.fill('input[name=name]', 'alice');
      await her.fill('input[name=password]', alicePassword);
      await her.click('button:has-text("Sign in")');
      await her.waitForSelector('[data-testid=workflow-list]');
      await open('People', 'Accounts', her);
      await her.waitForSelector('[data-testid=accounts-refused]');
      if (await her.locator('[data-testid=account-admin]').count()) throw new Error('the administration is shown to alice');
      const answers = await her.evaluate(async () => Promise.all([['/v1/user/create_account', { username: 'mallory', newPassword: 'Mall0ry#1', passwordAgain: 'Mall0ry#1' }],
        ['/v1/user/delete', { ids: [1] }], ['/v1/user/enabled', { id: 1 }]].map(async ([p, b]) =>
        (await (await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) })).json()).response.error?.code)));
      if (answers.some((c) => c !== 'permissionDenied')) throw new Error(`the administration routes answered alice: ${answers}`);
      await her.fill('input[aria-label="Find a user"]', 'VIR');
      await her.waitForSelector('[data-testid=directory] td.name:text-is("vireon")');
      await her.screenshot({ path: join(shots, '23-accounts-refused.png') });
      // The form-trigger workflow's form opens for her and starts its owner's workflow.
      await her.goto(`${server.base}/#/form?workflow_id=${orderForm.id}&inst_id=order`);
      await fillOrder(her, 'From alice');
      await her.click('[data-testid=form-fill] button:has-text("Submit")');
      await her.waitForSelector('[data-testid=form-started]');
      // Her own password: the rule's message, then the change, which signs her out.
      await open('People', 'Accounts', her);
      await her.fill('input[name=oldPassword]', alicePassword);
      await her.fill('input[name=myNewPassword]', 'weak');
      await her.fill('input[name=myPasswordAgain]', 'weak');
      await her.click('button:has-text("Change my password")');
      await her.waitForSelector('[data-testid=my-password-error]:has-text("password length need at least 5")');
      alicePassword = 'Al1ce#second';
      await her.fill('input[name=myNewPassword]', alicePassword);
      await her.fill('input[name=myPasswordAgain]', alicePassword);
      await her.click('button:has-text("Change my password")');
      await her.waitForSelector('input[name=password]');
      await her.fill('input[name=name]', 'alice');
      await her.fill('input[name=password]', alicePassword);
      await her.click('button:has-text("Sign in")');
      await her.waitForSelector('[data-testid=user-name]:has-text("alice")');
    } finally {
      await other.close();
    }
    // The administrator deletes her account.
    await page.reload();
    await page.locator('[data-testid=account-alice] button:has-text("Delete")').click();
    await page.click('[role=dialog] button:has-text("Delete")');
    await page.waitForSelector('[data-testid=account-alice]', { state: 'detached' });
    await page.fill('input[aria-label="Search accounts"]', 'alice');
    await page.waitForSelector('[data-testid=account-admin] td:has-text("No account matches.")');
  });

  await step('an expired session goes to sign-in and back', async () => {
    await page.goto(savedUrl);
    await page.waitForSelector('[data-testid=node-if_1]');
    await context.clearCookies();
    // The page's own reads in the background (counts, lists) may meet the expiry first.
    await page.click('button:has-text("Runs")', { timeout: 5000 }).catch(() => {});
    await page.waitForSelector('input[name=password]');
    await page.fill('input[name=name]', 'vireon');
    await page.fill('input[name=password]', NEW_PASSWORD);
    await page.click('button:has-text("Sign in")');
    await page.waitForURL((u) => u.href === savedUrl || u.href.startsWith(savedUrl));
    await page.waitForSelector('[data-testid=node-if_1]');
  });

  await step('sign out', async () => {
    await page.click('button:has-text("Sign out")');
    await page.waitForSelector('input[name=password]');
    await page.goto(server.base + '/#/');
    await page.waitForSelector('input[name=password]');
  });

  await step('no console errors', async () => {
    if (consoleErrors.length) throw new Error(consoleErrors.join('\n'));
  });
  code = 0;
} catch {
  await shot('failure').catch(() => {});
} finally {
  await browser.close();
  await server.stop(code !== 0);
  service.close();
  if (code !== 0) console.log(`server folder kept: ${server.dir}`);
}
writeFileSync(join(shots, 'figures.json'), JSON.stringify(figures, null, 2) + '\n');
const passed = results.filter((r) => r[1]).length;
console.log(`figures: ${JSON.stringify(figures)}`);
console.log(`${passed} passed, ${results.length - passed} failed`);
process.exit(code);
