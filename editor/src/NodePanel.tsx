import { useEffect, useState } from 'react';
import { apiBase, call } from './api';
import { CONDITION_TYPES, OPERATION_LABELS, codeLanguage, findTemplate, labelOf, type Param } from './catalogue';
import { CodeEditor } from './CodeEditor';
import { ExprExtras, ExprInput } from './ExprInput';
import { apiPath, curlApi, curlWebhook } from './endpointText';
import { ID_RULE, type AppData } from './graph';
import { kindLabel } from './credentialKinds';
import { blankTestData, liveShape, wrapAsCall } from './apiTestData';

const pretty = (v: unknown) => (v === undefined ? '' : JSON.stringify(v, null, 2));

// The form of one node: its name and id, its template's parameters, and the handling flags.
export function NodePanel({ app, ids, upstream, onChange, onRename, readOnly, onClose, workflowId = 0, variables = [] }: {
  app: AppData; ids: Set<string>; upstream: string[]; readOnly?: boolean; workflowId?: number; variables?: string[];
  onChange: (app: AppData) => void; onRename: (from: string, to: string) => void; onClose: () => void;
}) {
  const tpl = findTemplate(app.template);
  const params = app.parameters ?? {};
  const set = (key: string, value: unknown) => onChange({ ...app, parameters: { ...params, [key]: value } });
  const [idText, setIdText] = useState(app.instId);
  const [idError, setIdError] = useState('');
  const [rawError, setRawError] = useState('');
  const eh = app.errorHandler ?? { operation: 'stop', retryCount: 0, retryInterval: 0 };
  const lh = app.loopHandler ?? { loopType: '', maxIteration: 0, stopCond: { index: 0, type: '', value1: '', operation: '', value2: '' } };

  const commitId = () => {
    const to = idText.trim();
    if (to === app.instId) return setIdError('');
    if (!ID_RULE.test(to)) return setIdError('Letters, digits, "-" and "_" only');
    if (ids.has(to)) return setIdError(`${to} is taken`);
    setIdError('');
    onRename(app.instId, to);
  };

  const extras = variables.map((v) => `var.local.${v}`);
  return (
    <ExprExtras.Provider value={extras}>
    <aside className="panel" data-testid="node-panel">
      <div className="panel-head">
        <div>
          <div className="muted small">{labelOf(app.template)} · {app.template}</div>
          <h3>{app.name || app.instId}</h3>
        </div>
        <button className="ghost icon" onClick={onClose} aria-label="Close">×</button>
      </div>
      <fieldset disabled={readOnly}>
        <label>Name<input value={app.name} onChange={(e) => onChange({ ...app, name: e.target.value })} /></label>
        <label>Id<input value={idText} onChange={(e) => setIdText(e.target.value)} onBlur={commitId}
          onKeyDown={(e) => e.key === 'Enter' && commitId()} aria-invalid={!!idError} /></label>
        {idError && <div className="field-error">{idError}</div>}
        <label>Description<input value={app.desc ?? ''} onChange={(e) => onChange({ ...app, desc: e.target.value })} /></label>
        {tpl?.desc && <p className="muted small">{tpl.desc}</p>}

        {tpl && tpl.params.length > 0 && <h4>Parameters</h4>}
        {tpl?.params.map((p) => <Field key={p.key} p={p} value={params[p.key]} upstream={upstream} set={(v) => set(p.key, v)}
          language={p.languageFrom ? codeLanguage(String(params[p.languageFrom] ?? '')) : p.language} />)}
        {!tpl && (
          <>
            <h4>Parameters (JSON)</h4>
            <p className="muted small">This editor has no form for {app.template} yet; its parameters are kept as they are.</p>
            <CodeEditor language="json" value={pretty(params)} readOnly={readOnly} height={220}
              onChange={(t) => { try { onChange({ ...app, parameters: JSON.parse(t) }); setRawError(''); } catch { setRawError('Not valid JSON yet'); } }} />
            {rawError && <div className="field-error">{rawError}</div>}
          </>
        )}
        {(app.template === 'sync-api' || app.template === 'async-api') && <ApiTestData id={app.instId} params={params} set={(v) => set('debug_data', v)} />}
        {(app.template === 'sync-api' || app.template === 'async-api') && <ApiAddress params={params} />}
        {app.template === 'go-plugin' && <GoPluginCheck workflowId={workflowId} nodeId={app.instId} code={String(params.code ?? '')} />}
        {(upstream.length > 0 || extras.length > 0) && (
          <p className="hint" data-testid="expr-help">Type <code>{'{{'}</code> in a field for {upstream.length > 0 && <>an earlier node's output, e.g. {upstream.slice(0, 4).map((u) => <code key={u}>{`{{${u}.output}}`}</code>)}</>}
            {upstream.length > 0 && extras.length > 0 && ' or '}
            {extras.length > 0 && <>a variable of this workflow: {extras.map((v) => <code key={v}>{`{{${v}}}`}</code>)}</>}
            {' '}(<code>{'{{var.env.<key>}}'}</code> reads an environment variable)</p>
        )}

        <h4>When it fails</h4>
        <div className="grid2">
          <label>On error
            <select value={eh.operation} onChange={(e) => onChange({ ...app, errorHandler: { ...eh, operation: e.target.value } })}>
              <option value="stop">stop the branch</option>
              <option value="ignore">ignore and go on</option>
              <option value="retry">retry</option>
              <option value="catch">take the error branch</option>
            </select>
          </label>
          {eh.operation === 'retry' && <>
            <label>Retries<input type="number" min={0} value={eh.retryCount} onChange={(e) => onChange({ ...app, errorHandler: { ...eh, retryCount: Number(e.target.value) } })} /></label>
            <label>Seconds between<input type="number" min={0} value={eh.retryInterval} onChange={(e) => onChange({ ...app, errorHandler: { ...eh, retryInterval: Number(e.target.value) } })} /></label>
          </>}
        </div>
        {eh.operation === 'catch' && <p className="muted small">Connect the node's "on error" handle (below it) to the node that handles the failure.</p>}
        <h4>Repeat</h4>
        <div className="grid2">
          <label>Loop
            <select value={lh.loopType} onChange={(e) => onChange({ ...app, loopHandler: { ...lh, loopType: e.target.value } })}>
              <option value="">run once</option>
              <option value="for">repeat</option>
            </select>
          </label>
          {lh.loopType === 'for' && <label>Times<input type="number" min={0} value={lh.maxIteration} onChange={(e) => onChange({ ...app, loopHandler: { ...lh, maxIteration: Number(e.target.value) } })} /></label>}
        </div>
        <label className="check"><input type="checkbox" checked={!!app.isIgnore} onChange={(e) => onChange({ ...app, isIgnore: e.target.checked })} />Skip this node (ignore)</label>
        <label className="check"><input type="checkbox" checked={!!app.enableDistributedLock} onChange={(e) => onChange({ ...app, enableDistributedLock: e.target.checked })} />Run under a cluster-wide lock</label>
      </fieldset>
    </aside>
    </ExprExtras.Provider>
  );
}

// The shape a call gives an API trigger, beside its test data; test data of another shape is
// filled in (empty) or wrapped (a body typed) as a call of the endpoint would carry it.
function ApiTestData({ id, params, set }: { id: string; params: Record<string, any>; set: (v: unknown) => void }) {
  const value = params.debug_data;
  const user = useUser();
  const method = String(params.method || 'POST').toUpperCase();
  const call = { method, path: apiPath(user || '<user>', String(params.module || '<module>'), String(params.function || '<function>')) };
  const live = liveShape(value);
  const blank = blankTestData(value);
  const ref = (p: string) => <code>{`{{${id}.output.0.${p}}}`}</code>;
  return (
    <div className={live ? 'hint' : 'warn-box'} data-testid="test-data-shape" data-live={live}>
      <div>A call gives this node a list of one request{method !== 'POST' && <> (a {method} call has no body)</>}:</div>
      <pre className="error-pre plain shape" data-testid="call-shape">{`[{
  "URL": {
    "Path": "${call.path}",
    "RawQuery": "…", …},
  "Header": {"<Name>": ["<value>"], …},
  "Body": ${method === 'POST' ? '<the JSON body>' : 'null'},
  "RemoteAddr": "…",
  "MultipartForm": null
}]`}</pre>
      {live
        ? <>The test data is such a request, without the list around it: refer to the body as {ref('Body.<field>')}, a header as {ref('Header.<Name>.0')}, the query as {ref('URL.RawQuery')}.</>
        : <>{blank ? 'The test data is empty' : 'The test data is not such a request'}: give it that shape, or the test takes other branches than a call.{' '}
          <button type="button" className="small-btn" data-testid="wrap-test-data" onClick={() => set(wrapAsCall(value, call))}>
            {blank ? "Fill in a call's request" : "Wrap as a call's body"}</button></>}
    </div>
  );
}

// The signed-in user's name, read once for the endpoints' addresses.
let me: Promise<string> | null = null;
function useUser() {
  const [user, setUser] = useState('');
  useEffect(() => { (me ??= call<{ user: string }>('/user/info', {}).then((u) => u.user)).then(setUser, () => {}); }, []);
  return user;
}

// The address a published endpoint answers at: the listed one once the workflow is saved, else
// the one it will have.
function ApiAddress({ params }: { params: Record<string, any> }) {
  const module = String(params.module ?? ''), fn = String(params.function ?? ''), method = String(params.method || 'POST');
  const user = useUser();
  const [listed, setListed] = useState('');
  useEffect(() => {
    setListed('');
    if (!module || !fn) return;
    call<{ list: { module: string; function: string; url: string }[] | null }>('/workflow/api_list', { module, function: fn, limit: 100 })
      .then((r) => setListed(r.list?.find((a) => a.module === module && a.function === fn)?.url ?? ''), () => {});
  }, [module, fn]);
  if (!module || !fn) return <p className="hint">Give the module and the function: the endpoint's address is made of them.</p>;
  const path = apiPath(user, module, fn);
  const url = listed || location.origin + apiBase() + path;
  const check = { verification: String(params.login_verification || 'None'), headerUser: params.header_user ? String(params.header_user) : undefined };
  return (
    <div className="hint api-address" data-testid="api-address">
      <div>{method.toUpperCase()} <code data-testid="api-url">{url}</code>{!listed && <span> (once saved)</span>}</div>
      <pre className="error-pre plain">{curlApi(method, url, check)}</pre>
      {method.toUpperCase() === 'POST' && <pre className="error-pre plain">{curlWebhook(url.slice(0, url.length - path.length), path, check)}</pre>}
    </div>
  );
}

// A trial build of the plug-in's code: built with the Go tool chain, loaded, its Run called.
function GoPluginCheck({ workflowId, nodeId, code }: { workflowId: number; nodeId: string; code: string }) {
  const [result, setResult] = useState<{ text: string; failed: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const check = async () => {
    setBusy(true);
    setResult(null);
    try {
      const r = await call<{ output: string }>('/workflow/debug_go_plugin', { workflowId, nodeId, code });
      setResult({ text: r.output ? `Run answered: ${r.output}` : "Built and run: Run answered an empty text.", failed: false });
    } catch (e: any) { setResult({ text: e.message, failed: true }); }
    setBusy(false);
  };
  return (
    <div className="field" data-testid="go-plugin-check">
      <button type="button" onClick={check} disabled={busy || !code}>{busy ? 'Building…' : 'Check the plug-in'}</button>
      {result && <pre className={result.failed ? 'error-pre' : 'error-pre plain'} data-testid="go-plugin-result">{result.text}</pre>}
    </div>
  );
}

function Field({ p, value, set, upstream, language }: { p: Param; value: any; set: (v: unknown) => void; upstream: string[]; language?: string }) {
  const label = <span>{p.label}{p.hint && <span className="muted small"> · {p.hint}</span>}</span>;
  switch (p.type) {
    case 'number':
      return <label>{label}<input type="number" value={value ?? ''} onChange={(e) => set(e.target.value === '' ? 0 : Number(e.target.value))} /></label>;
    case 'bool':
      return <label className="check"><input type="checkbox" checked={!!value} onChange={(e) => set(e.target.checked)} />{label}</label>;
    case 'select':
      return <label>{label}<select value={value ?? ''} onChange={(e) => set(e.target.value)}>
        {!p.choices!.some((c) => c.value === value) && <option value={value ?? ''}>{String(value ?? '')}</option>}
        {p.choices!.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
      </select></label>;
    case 'textarea':
      return <label>{label}<ExprInput multiline value={value ?? ''} onChange={set} upstream={upstream} /></label>;
    case 'code':
    case 'json':
      return <div className="field">{label}<CodeEditor language={p.type === 'json' ? 'json' : language ?? 'plaintext'}
        value={typeof value === 'string' ? value : pretty(value)} onChange={(t) => set(t)} height={p.type === 'json' ? 120 : p.key === 'code' ? 200 : 100} /></div>;
    case 'list':
      return <label>{label}<ListInput value={Array.isArray(value) ? value : []} set={set} /></label>;
    case 'credential':
      return <CredentialChoice p={p} value={value} set={set} />;
    case 'nodes': {
      const chosen: string[] = Array.isArray(value) ? value : [];
      return <div className="field">{label}<div className="chips">
        {[...new Set([...upstream, ...chosen])].map((u) => (
          <button type="button" key={u} className={`chip ${chosen.includes(u) ? 'on' : ''}`}
            onClick={() => set(chosen.includes(u) ? chosen.filter((c) => c !== u) : [...chosen, u])}>{u}</button>
        ))}
        {upstream.length === 0 && chosen.length === 0 && <span className="muted small">connect predecessors first</span>}
      </div></div>;
    }
    case 'conditions':
      return <Conditions value={Array.isArray(value) ? value : []} set={set} label={label} upstream={upstream} />;
    case 'options':
      return <CommandOptions value={Array.isArray(value) ? value : []} set={set} label={label} />;
    default:
      return <label>{label}<ExprInput value={typeof value === 'string' ? value : value == null ? '' : JSON.stringify(value)} onChange={set} upstream={upstream} /></label>;
  }
}

// A list typed as comma-separated text: the text stays as typed (a comma just typed, a blank)
// while the value is the list of its non-empty items.
const splitList = (t: string) => t.split(',').map((s) => s.trim()).filter(Boolean);
function ListInput({ value, set }: { value: string[]; set: (v: unknown) => void }) {
  const [text, setText] = useState(value.join(', '));
  const shown = JSON.stringify(splitList(text)) === JSON.stringify(value.map(String)) ? text : value.join(', ');
  return <input value={shown} onChange={(e) => { setText(e.target.value); set(splitList(e.target.value)); }} />;
}

// The user's credentials of the kind a node takes, read again when the page comes back into view
// (after one was made in another tab).
interface CredentialRow { id: number; name: string; default: boolean }
function CredentialChoice({ p, value, set }: { p: Param; value: any; set: (v: unknown) => void }) {
  const kind = p.kind!;
  const [rows, setRows] = useState<CredentialRow[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    const load = () => call<{ list: CredentialRow[] | null }>('/credential/list', { limit: 100, templates: [kind] })
      .then((r) => { setRows(r.list ?? []); setError(''); }, (e) => setError(e.message));
    load();
    addEventListener('focus', load);
    return () => removeEventListener('focus', load);
  }, [kind]);
  const id = Number(value ?? p.default);
  const words = kindLabel(kind);
  const placeholder = p.none ?? { value: 0, label: 'choose a credential' };
  const other = rows !== null && id !== placeholder.value && !rows.some((r) => r.id === id);
  return (
    <label data-testid={`credential-${p.key}`}>
      <span>{p.label} · <span className="muted small">{words}{p.hint && `; ${p.hint}`}</span></span>
      <select value={String(id)} onChange={(e) => set(Number(e.target.value))} aria-label={p.label}>
        <option value={placeholder.value}>{placeholder.label}</option>
        {rows?.map((r) => <option key={r.id} value={r.id}>{r.name} (#{r.id}){r.default ? ' · default' : ''}</option>)}
        {other && <option value={id}>{id > 0 ? `#${id}: not one of your ${words} credentials` : String(id)}</option>}
      </select>
      <span className="small">
        {rows && !rows.length && <span className="muted">You have no {words} credential yet. </span>}
        <a href={`#/credentials?new=${encodeURIComponent(kind)}`} target="_blank" rel="noopener" data-testid="new-credential">+ New {words} credential</a>
      </span>
      {error && <span className="field-error">{error}</span>}
    </label>
  );
}

const OPTION_TYPES = ['String', 'Boolean', 'Integer', 'Float'];

// A command's options, typed after it as -short value (a Boolean as -short alone).
function CommandOptions({ value, set, label }: { value: any[]; set: (v: unknown) => void; label: React.ReactNode }) {
  const update = (i: number, patch: object) => set(value.map((o, j) => (j === i ? { ...o, ...patch } : o)));
  return (
    <div className="field">{label}
      {value.map((o, i) => (
        <div className="cond" key={i}>
          <input value={o.short ?? ''} placeholder="short, e.g. d" aria-label="Option name" onChange={(e) => update(i, { short: e.target.value })} />
          <select value={o.type ?? 'String'} aria-label="Option type" onChange={(e) => update(i, { type: e.target.value })}>
            {OPTION_TYPES.map((t) => <option key={t}>{t}</option>)}
          </select>
          <input value={o.default_value ?? ''} placeholder="default" aria-label="Option default" onChange={(e) => update(i, { default_value: e.target.value })} />
          <input value={o.description ?? ''} placeholder="description" aria-label="Option description" onChange={(e) => update(i, { description: e.target.value })} />
          <button type="button" className="ghost icon" onClick={() => set(value.filter((_, j) => j !== i))} aria-label="Remove option">×</button>
        </div>
      ))}
      <button type="button" className="small-btn" onClick={() => set([...value, { short: '', type: 'String', default_value: '', description: '' }])}>+ Option</button>
    </div>
  );
}

function Conditions({ value, set, label, upstream }: { value: any[]; set: (v: unknown) => void; label: React.ReactNode; upstream: string[] }) {
  const update = (i: number, patch: object) => set(value.map((c, j) => (j === i ? { ...c, ...patch } : c)));
  return (
    <div className="field">{label}
      {value.map((c, i) => (
        <div className="cond" key={i}>
          <select value={c.type} onChange={(e) => update(i, { type: e.target.value, operation: CONDITION_TYPES[e.target.value]?.[0] ?? '' })} aria-label="Type">
            {Object.keys(CONDITION_TYPES).map((t) => <option key={t}>{t}</option>)}
          </select>
          <ExprInput value={typeof c.value1 === 'string' ? c.value1 : JSON.stringify(c.value1)} placeholder="value 1, e.g. {{start.output.n}}" onChange={(v) => update(i, { value1: v })} upstream={upstream} ariaLabel="Value 1" />
          <select value={c.operation} onChange={(e) => update(i, { operation: e.target.value })} aria-label="Operation">
            {(CONDITION_TYPES[c.type] ?? [c.operation]).map((o) => <option key={o} value={o}>{OPERATION_LABELS[o] ?? o}</option>)}
          </select>
          {c.type !== 'Boolean' && <ExprInput value={typeof c.value2 === 'string' ? c.value2 : JSON.stringify(c.value2)} placeholder="value 2" onChange={(v) => update(i, { value2: v })} upstream={upstream} ariaLabel="Value 2" />}
          <button type="button" className="ghost icon" onClick={() => set(value.filter((_, j) => j !== i))} aria-label="Remove condition">×</button>
        </div>
      ))}
      <button type="button" className="small-btn" onClick={() => set([...value, { type: 'Number', value1: '', operation: 'gt', value2: '' }])}>+ Condition</button>
    </div>
  );
}
