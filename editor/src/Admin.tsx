import { useCallback, useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { apiBase, call, fmtTime } from './api';
import { CREDENTIAL_KINDS, credentialKind, freshParameters, kindLabel } from './credentialKinds';

// The pages beside the workflows: credentials, environment variables, settings, uploads and the
// system. Each acts for the signed-in user; stored secrets come back as "******", and sending
// the placeholder back keeps them.

function useList<T>(load: () => Promise<T>, deps: unknown[]): [T | null, string, () => void, (e: string) => void] {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');
  const reload = useCallback(() => { load().then((d) => { setData(d); setError(''); }).catch((e) => setError(e.message)); }, deps);
  useEffect(() => { reload(); }, [reload]);
  return [data, error, reload, setError];
}

function Page({ title, testid, children, error }: { title: string; testid: string; children: ReactNode; error?: string }) {
  return (
    <div className="page" data-testid={testid}>
      <div className="page-head"><h2>{title}</h2></div>
      {error && <div className="error-box" role="alert">{error}</div>}
      {children}
    </div>
  );
}

// --- credentials ------------------------------------------------------------------------

interface CredentialItem { id: number; name: string; desc: string; template: string; templateName: string; default: boolean; updateAt: string }
// The parameters as an object; keys the kind's form does not show are kept as they are.
interface CredentialForm { id: number; name: string; desc: string; template: string; default: boolean; parameters: Record<string, unknown>; raw: string }

// The kind to offer first when the page is opened from a node's credential field.
export function Credentials({ newKind = '' }: { newKind?: string }) {
  const [list, error, reload, setError] = useList(() => call<{ total: number; list: CredentialItem[] | null }>('/credential/list', { limit: 100 }), []);
  const fresh = (template = 'database-config'): CredentialForm => {
    const parameters = freshParameters(template);
    return { id: 0, name: '', desc: '', template, default: false, parameters, raw: JSON.stringify(parameters, null, 2) };
  };
  const [form, setForm] = useState<CredentialForm | null>(() => (credentialKind(newKind) ? fresh(newKind) : null));
  const [formError, setFormError] = useState('');
  const edit = async (id: number) => {
    try {
      const c = await call<any>('/credential/get', { id });
      const parameters = c.parameters && typeof c.parameters === 'object' ? c.parameters : {};
      setForm({ id, name: c.name, desc: c.desc, template: c.template, default: c.default, parameters, raw: JSON.stringify(parameters, null, 2) });
      setFormError('');
    } catch (e: any) { setError(e.message); }
  };
  const kind = form ? credentialKind(form.template) : undefined;
  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!form) return;
    let parameters = form.parameters;
    if (!kind) {
      try { parameters = JSON.parse(form.raw); } catch { setFormError('The parameters are not JSON.'); return; }
    }
    try {
      const body = { name: form.name, desc: form.desc, template: form.template, default: form.default, parameters };
      if (form.id) await call('/credential/modify', { ...body, id: form.id });
      else await call('/credential/create', body);
      setForm(null);
      reload();
    } catch (err: any) { setFormError(err.message); }
  };
  const act = async (path: string, body: object) => {
    try { await call(path, body); } catch (e: any) { setError(e.message); }
    reload();
  };
  const setParam = (key: string, value: unknown) => form && setForm({ ...form, parameters: { ...form.parameters, [key]: value } });
  const items = list?.list ?? [];
  return (
    <Page title="Credentials" testid="credentials" error={error}>
      <div className="page-head"><div className="spacer" /><button className="primary" onClick={() => { setForm(fresh()); setFormError(''); }}>New credential</button></div>
      <table className="list">
        <thead><tr><th>Name</th><th>Id</th><th>Kind</th><th>Default</th><th>Updated</th><th /></tr></thead>
        <tbody>
          {items.map((c) => (
            <tr key={c.id}>
              <td><span className="name">{c.name}</span><div className="muted small">{c.desc}</div></td>
              <td className="muted">#{c.id}</td>
              <td>{credentialKind(c.template) ? kindLabel(c.template) : c.templateName || c.template}</td>
              <td><label className="switch"><input type="checkbox" checked={c.default} onChange={() => act('/credential/modify_default', { id: c.id })} aria-label={`Default ${c.name}`} /><span /></label></td>
              <td className="muted small">{fmtTime(c.updateAt)}</td>
              <td className="actions">
                <button className="ghost" onClick={() => edit(c.id)}>Edit</button>
                <button className="ghost danger" onClick={() => act('/credential/delete', { ids: [c.id] })} aria-label={`Delete ${c.name}`}>Delete</button>
              </td>
            </tr>
          ))}
          {list && !items.length && <tr><td colSpan={6} className="empty">No credentials yet.</td></tr>}
        </tbody>
      </table>
      {form && (
        <div className="modal-back" onClick={() => setForm(null)}>
          <form className="card modal wide" onClick={(e) => e.stopPropagation()} onSubmit={save} role="dialog" data-testid="credential-form">
            <h3>{form.id ? 'Edit credential' : 'New credential'}</h3>
            <div className="grid2">
              <label>Name<input name="name" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} /></label>
              <label>Kind
                <select name="template" value={form.template} disabled={!!form.id} onChange={(e) => setForm({ ...fresh(e.target.value), name: form.name, desc: form.desc })}>
                  {!credentialKind(form.template) && <option value={form.template}>{form.template}</option>}
                  {CREDENTIAL_KINDS.map((k) => <option key={k.kind} value={k.kind}>{k.label}</option>)}
                </select>
              </label>
            </div>
            <label>Description<input name="desc" value={form.desc} onChange={(e) => setForm({ ...form, desc: e.target.value })} /></label>
            {kind?.note && <p className="muted small">{kind.note}</p>}
            {kind ? (
              <div className="grid2" data-testid="credential-fields">
                {kind.fields.map((f) => {
                  const v = form.parameters[f.key];
                  const label = <span>{f.label}{f.required && ' *'}{f.hint && <span className="muted small"> · {f.hint}</span>}</span>;
                  if (f.type === 'bool') return <label key={f.key} className="check"><input type="checkbox" name={f.key} checked={v === true || v === 'true'} onChange={(e) => setParam(f.key, e.target.checked)} />{label}</label>;
                  if (f.type === 'select') return <label key={f.key}>{label}<select name={f.key} value={String(v ?? f.default)} onChange={(e) => setParam(f.key, e.target.value)}>
                    {f.choices!.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}</select></label>;
                  if (f.type === 'number') return <label key={f.key}>{label}<input type="number" name={f.key} value={v === undefined || v === null ? '' : String(v)}
                    onChange={(e) => setParam(f.key, e.target.value === '' ? 0 : Number(e.target.value))} /></label>;
                  return <label key={f.key}>{label}<input name={f.key} type={f.type === 'secret' ? 'password' : 'text'} autoComplete="off" value={v === undefined || v === null ? '' : String(v)}
                    onChange={(e) => setParam(f.key, e.target.value)} /></label>;
                })}
              </div>
            ) : (
              <label>Parameters (JSON)
                <textarea name="parameters" rows={9} value={form.raw} onChange={(e) => setForm({ ...form, raw: e.target.value })} spellCheck={false} />
              </label>
            )}
            {form.id > 0 && kind && <p className="muted small">A stored secret shows as ******: leave it so to keep it.</p>}
            <label className="check"><input type="checkbox" checked={form.default} onChange={(e) => setForm({ ...form, default: e.target.checked })} />Default of its kind</label>
            {formError && <div className="field-error">{formError}</div>}
            <div className="row-end"><button type="button" onClick={() => setForm(null)}>Cancel</button><button className="primary">Save</button></div>
          </form>
        </div>
      )}
    </Page>
  );
}

// --- environment variables --------------------------------------------------------------

interface EnvVariable { id: number; key: string; type: string; value: string; updateAt: string }

export function EnvVariables() {
  const [keyword, setKeyword] = useState('');
  const [list, error, reload, setError] = useList(() => call<{ total: number; list: EnvVariable[] | null }>('/env_variable/list', { limit: 100, keyword }), [keyword]);
  const [key, setKey] = useState('');
  const [type, setType] = useState('string');
  const [value, setValue] = useState('');
  const [formError, setFormError] = useState('');
  const [editing, setEditing] = useState<{ key: string; value: string } | null>(null);
  const add = async (e: FormEvent) => {
    e.preventDefault();
    setFormError('');
    try {
      await call('/env_variable/create', { key, type, value });
      setKey(''); setValue('');
      reload();
    } catch (err: any) { setFormError(err.message); }
  };
  const saveEdit = async () => {
    if (!editing) return;
    try { await call('/env_variable/modify', editing); setEditing(null); reload(); } catch (e: any) { setError(e.message); }
  };
  const remove = async (k: string) => {
    try { await call('/env_variable/delete', { keys: [k] }); } catch (e: any) { setError(e.message); }
    reload();
  };
  const items = list?.list ?? [];
  return (
    <Page title="Environment variables" testid="env-variables" error={error}>
      <p className="muted small">Every workflow of yours reads these in its expressions.</p>
      <input className="search" placeholder="Search keys" value={keyword} onChange={(e) => setKeyword(e.target.value)} aria-label="Search keys" />
      <table className="list">
        <thead><tr><th>Key</th><th>Type</th><th>Value</th><th>Updated</th><th /></tr></thead>
        <tbody>
          {items.map((v) => (
            <tr key={v.id}>
              <td><code>{v.key}</code></td>
              <td>{v.type}</td>
              <td>{editing?.key === v.key
                ? <input aria-label={`Value of ${v.key}`} value={editing.value} onChange={(e) => setEditing({ key: v.key, value: e.target.value })} onKeyDown={(e) => e.key === 'Enter' && saveEdit()} />
                : <span className="muted">••••••</span>}</td>
              <td className="muted small">{fmtTime(v.updateAt)}</td>
              <td className="actions">
                {editing?.key === v.key ? <button className="ghost" onClick={saveEdit}>Save</button> : <button className="ghost" onClick={() => setEditing({ key: v.key, value: v.value })}>Edit</button>}
                <button className="ghost danger" onClick={() => remove(v.key)} aria-label={`Delete ${v.key}`}>Delete</button>
              </td>
            </tr>
          ))}
          {list && !items.length && <tr><td colSpan={5} className="empty">No variables.</td></tr>}
        </tbody>
      </table>
      <form onSubmit={add} className="inline-form">
        <label>Key<input value={key} onChange={(e) => setKey(e.target.value)} placeholder="letters, digits, _" aria-label="New key" /></label>
        <label>Type<select value={type} onChange={(e) => setType(e.target.value)} aria-label="New type"><option>string</option><option>number</option><option>boolean</option></select></label>
        <label>Value<input value={value} onChange={(e) => setValue(e.target.value)} aria-label="New value" /></label>
        <button className="primary" disabled={!key}>Add variable</button>
      </form>
      {formError && <div className="field-error">{formError}</div>}
    </Page>
  );
}

// --- settings ---------------------------------------------------------------------------

export function Settings() {
  const [log, setLog] = useState<{ days: string; enabled: boolean } | null>(null);
  const [va, setVa] = useState<any>(null);
  const [keys, setKeys] = useState({ apiKey: '', secretKey: '' });
  const [keyboard, setKeyboard] = useState<boolean | null>(null);
  const [note, setNote] = useState<Record<string, string>>({});
  const load = useCallback(async () => {
    try {
      setLog(await call('/user/get_log_config', {}));
      setVa(await call('/user/get_va_config', {}));
      setKeyboard((await call<{ enabled: boolean }>('/user/get_keyboard_rpa_config', {})).enabled);
    } catch (e: any) { setNote({ page: e.message }); }
  }, []);
  useEffect(() => { load(); }, [load]);
  const save = async (what: string, path: string, body: object) => {
    try { await call(path, body); setNote({ [what]: 'Saved.' }); load(); } catch (e: any) { setNote({ [what]: e.message }); }
  };
  const noteOf = (what: string) => note[what] && <div className={note[what] === 'Saved.' ? 'muted small' : 'field-error'} data-testid={`note-${what}`}>{note[what]}</div>;
  return (
    <Page title="Settings" testid="settings" error={note.page}>
      <div className="cards">
        {log && (
          <section className="card setting" data-testid="log-setting">
            <h3>Execution log retention</h3>
            <p className="muted small">Your runs older than this are deleted once an hour.</p>
            <label className="check"><input type="checkbox" checked={log.enabled} onChange={(e) => setLog({ ...log, enabled: e.target.checked })} aria-label="Delete old runs" />Delete old runs</label>
            <label>Days<input value={log.days} onChange={(e) => setLog({ ...log, days: e.target.value })} aria-label="Days" /></label>
            <button className="primary" onClick={() => save('log', '/user/set_log_config', log)}>Save retention</button>
            {noteOf('log')}
          </section>
        )}
        {va && (
          <section className="card setting" data-testid="va-setting">
            <h3>Voice assistant</h3>
            <label className="check"><input type="checkbox" checked={va.enabled} onChange={(e) => setVa({ ...va, enabled: e.target.checked })} />Enabled</label>
            <label>API key<input type="password" value={keys.apiKey} placeholder="stored: leave empty to keep" onChange={(e) => setKeys({ ...keys, apiKey: e.target.value })} /></label>
            <label>Secret id<input value={va.secretId} onChange={(e) => setVa({ ...va, secretId: e.target.value })} /></label>
            <label>Secret key<input type="password" value={keys.secretKey} placeholder="stored: leave empty to keep" onChange={(e) => setKeys({ ...keys, secretKey: e.target.value })} /></label>
            <div className="small" data-testid="va-tools">Tools on this host: {va.envRequirements
              ? Object.entries(va.envRequirements).map(([t, ok]) => <span key={t} className={`tag ${ok ? 'ok' : 'missing'}`}>{t}</span>)
              : <span className="muted">not checked yet</span>}</div>
            <button className="primary" onClick={() => { save('va', '/user/set_va_config', { enabled: va.enabled, secretId: va.secretId, ...keys }); setKeys({ apiKey: '', secretKey: '' }); }}>Save voice assistant</button>
            {noteOf('va')}
          </section>
        )}
        {keyboard !== null && (
          <section className="card setting" data-testid="keyboard-setting">
            <h3>Keyboard automation</h3>
            <label className="check"><input type="checkbox" checked={keyboard} onChange={(e) => save('keyboard', '/user/set_keyboard_rpa_config', { enabled: e.target.checked })} aria-label="Keyboard automation" />Enabled for the whole installation</label>
            {noteOf('keyboard')}
          </section>
        )}
      </div>
    </Page>
  );
}

// --- uploads ----------------------------------------------------------------------------

export function Uploads() {
  const [files, setFiles] = useState<{ id: string; name: string }[]>([]);
  const [error, setError] = useState('');
  const upload = async (f: File) => {
    setError('');
    const form = new FormData();
    form.append('file', f);
    try {
      const res = await fetch(apiBase() + '/v1/user/upload', { method: 'POST', body: form, credentials: 'same-origin' });
      const doc = await res.json();
      if (doc?.response?.error) throw new Error(doc.response.error.message);
      setFiles((l) => [{ id: doc.response.fileId, name: f.name }, ...l.filter((x) => x.id !== doc.response.fileId)]);
    } catch (e: any) { setError(`${f.name}: ${e.message}`); }
  };
  return (
    <Page title="Uploads" testid="uploads" error={error}>
      <p className="muted small">Files up to 20 MB. Anyone signed in who has a file's id can fetch it.</p>
      <input type="file" data-testid="upload-file" onChange={(e) => { const f = e.target.files?.[0]; e.target.value = ''; if (f) upload(f); }} />
      <table className="list">
        <thead><tr><th>Name</th><th>File id</th><th /></tr></thead>
        <tbody>
          {files.map((f) => (
            <tr key={f.id}>
              <td className="name">{f.name}</td>
              <td><code data-testid="file-id">{f.id}</code></td>
              <td className="actions">
                <a href={`${apiBase()}/v1/user/download/${f.id}`} data-testid="download">Download</a>{' · '}
                <a href={`${apiBase()}/v1/user/preview/${f.id}`} target="_blank" rel="noreferrer">Preview</a>
              </td>
            </tr>
          ))}
          {!files.length && <tr><td colSpan={3} className="empty">Nothing uploaded in this visit.</td></tr>}
        </tbody>
      </table>
    </Page>
  );
}

// --- the system -------------------------------------------------------------------------

interface NodeInfo { ip: string; RunningDaemonCount: number; mem: { total: number; used: number; usedPercent: number }; cpu: { percent: number }; disk: { usedPercent: number } }

export function System() {
  const [nodes, error] = useList(() => call<{ list: NodeInfo[] }>('/system/node'), []);
  const [version, setVersion] = useState<any>(null);
  const [releases] = useList(() => call<{ list: { id: number; version: string; desc: string; publishDate: string; createAt: string }[] | null }>('/user/version'), []);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);
  const check = async () => {
    setMessage(null);
    try { setVersion(await call('/system/check_version')); } catch (e: any) { setMessage({ text: e.message, failed: true }); }
  };
  const upgrade = async () => {
    setMessage(null);
    try { setMessage({ text: (await call<{ data: string }>('/system/upgrade')).data, failed: false }); } catch (e: any) { setMessage({ text: e.message, failed: true }); }
  };
  return (
    <Page title="System" testid="system" error={error}>
      <table className="list" data-testid="nodes">
        <thead><tr><th>Node</th><th>Daemons</th><th>Memory</th><th>CPU</th><th>Disk</th></tr></thead>
        <tbody>
          {(nodes?.list ?? []).map((n) => (
            <tr key={n.ip}><td className="name">{n.ip}</td><td>{n.RunningDaemonCount}</td>
              <td>{n.mem.used.toFixed(0)} / {n.mem.total.toFixed(0)} MiB ({n.mem.usedPercent.toFixed(0)}%)</td><td>{n.cpu.percent}%</td><td>{n.disk.usedPercent}%</td></tr>
          ))}
        </tbody>
      </table>
      <div className="page-head release">
        <button onClick={check}>Check for a new release</button>
        <button onClick={upgrade}>Upgrade</button>
        {version && <span data-testid="version">Installed {version.currentVersion}, newest {version.latestVersion}{version.upgrade ? ': an upgrade is due' : ': up to date'}</span>}
      </div>
      {message && <div className={message.failed ? 'error-box' : 'notice info'} data-testid="system-message">{message.text}</div>}
      <h3>This server's releases</h3>
      <table className="list" data-testid="releases">
        <thead><tr><th>Version</th><th>Published</th><th>What changed</th></tr></thead>
        <tbody>
          {(releases?.list ?? []).map((r, i) => (
            <tr key={r.id}><td className="name">{r.version}{i === 0 && <span className="tag"> installed</span>}</td><td>{r.publishDate}</td><td>{r.desc}</td></tr>
          ))}
          {releases && !releases.list?.length && <tr><td colSpan={3} className="empty">No release recorded.</td></tr>}
        </tbody>
      </table>
    </Page>
  );
}
