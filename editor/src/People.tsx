import { useCallback, useEffect, useState } from 'react';
import { ContentFields } from './contentFields';
import { call, fmtTime } from './api';
import { FieldInput, Fields, KINDS, KIND_LABELS, hasOptions, initialValues, keyFor, kindOf, makeField, missing, parseDoc, type Field, type FormDoc, type Kind } from './formFields';

// What people do for waiting runs: decide their approvals, design the forms of form nodes,
// fill them in, and look at what they submitted.

interface ApprovalItem { id: number; approvalId: number; name: string; users: string; content: string; attr: string; operation: number; comment: string; finalStatus: string; createAt: string; updateAt: string }

export function ApprovalsPage({ onChanged }: { onChanged?: () => void }) {
  const [status, setStatus] = useState('todo');
  const [list, setList] = useState<ApprovalItem[]>([]);
  const [total, setTotal] = useState(0);
  const [comment, setComment] = useState('');
  const [error, setError] = useState('');
  const load = useCallback(async () => {
    try {
      const r = await call<{ list: ApprovalItem[] | null; total: number }>('/approval/list', { status, limit: 50 });
      setList(r.list ?? []);
      setTotal(r.total);
    } catch (e: any) {
      setError(e.message);
    }
  }, [status]);
  useEffect(() => { load(); }, [load]);
  const decide = async (id: number, st: 1 | -1) => {
    setError('');
    try {
      await call('/approval/submit', { ids: [id], status: st, comment });
      setComment('');
    } catch (e: any) {
      setError(e.message);
    }
    load();
    onChanged?.();
  };
  return (
    <div className="page" data-testid="approvals">
      <div className="page-head">
        <h2>Approvals</h2>
        <select aria-label="Approval status" value={status} onChange={(e) => setStatus(e.target.value)}>
          <option value="todo">To decide</option><option value="done">Decided</option><option value="">All</option>
        </select>
        <input aria-label="Comment" placeholder="Comment for your decision" value={comment} onChange={(e) => setComment(e.target.value)} />
      </div>
      {error && <div className="field-error">{error}</div>}
      <table className="list">
        <thead><tr><th>Title</th><th>Content</th><th>Mode</th><th>Approvers</th><th>State</th><th>Asked</th><th /></tr></thead>
        <tbody>
          {list.map((a) => (
            <tr key={a.id}>
              <td>{a.name}</td><td><ContentFields content={a.content} /></td><td>{a.attr}</td><td>{a.users}</td>
              <td>{a.operation === 1 ? 'agreed' : a.operation === -1 ? 'rejected' : a.finalStatus === 'doing' ? 'waiting for a decision' : a.finalStatus}</td>
              <td>{fmtTime(a.createAt)}</td>
              <td>{a.operation === 0 && a.finalStatus === 'doing' && (<>
                <button className="primary" onClick={() => decide(a.id, 1)}>Agree</button>
                <button className="ghost danger" onClick={() => decide(a.id, -1)}>Reject</button></>)}</td>
            </tr>
          ))}
          {!list.length && <tr><td colSpan={7} className="muted">No approvals.</td></tr>}
        </tbody>
      </table>
      <div className="pager muted">{total} in all</div>
    </div>
  );
}

// The form of one node of a workflow: its fields, saved as the owner's draft.
interface Draft { kind: Kind; label: string; options: string; required: boolean; defaultValue: unknown; help: string }
const emptyDraft: Draft = { kind: 'text', label: '', options: '', required: false, defaultValue: undefined, help: '' };
const optionList = (text: string) => text.split(',').map((o) => o.trim()).filter(Boolean);

export function FormDesigner({ workflowId, instId }: { workflowId: number; instId: string }) {
  const [name, setName] = useState('');
  const [doc, setDoc] = useState<FormDoc>({ fields: [] });
  const [saved, setSaved] = useState(false);
  const [exists, setExists] = useState(false);
  const [error, setError] = useState('');
  const [draft, setDraft] = useState<Draft>(emptyDraft);
  const [editing, setEditing] = useState(-1);
  useEffect(() => {
    call<{ name: string; jsonStr: string }>('/form/get', { workflowId, instId })
      .then((f) => { setName(f.name); setDoc(parseDoc(f.jsonStr)); setExists(true); })
      .catch(() => setExists(false));
  }, [workflowId, instId]);
  const fields = doc.fields;
  const setFields = (next: Field[]) => { setDoc({ ...doc, fields: next }); setSaved(false); };
  // The draft as a field, for its default's input and for adding.
  const preview = (d: Draft, key: string) => makeField(d.kind, d.label, key, optionList(d.options), d.required, d.defaultValue, d.help);
  const add = () => {
    if (!draft.label) return;
    if (hasOptions(draft.kind) && !optionList(draft.options).length) { setError('Give the choices, separated by commas.'); return; }
    setError('');
    const others = fields.filter((_, i) => i !== editing).map((f) => f.__vModel__);
    const key = editing >= 0 && fields[editing].__config__.label === draft.label ? fields[editing].__vModel__ : keyFor(draft.label, others);
    const field = preview(draft, key);
    setFields(editing >= 0 ? fields.map((f, i) => (i === editing ? field : f)) : [...fields, field]);
    setDraft(emptyDraft);
    setEditing(-1);
  };
  const edit = (i: number) => {
    const f = fields[i];
    setEditing(i);
    setDraft({ kind: kindOf(f), label: f.__config__.label ?? '', options: (f.__slot__?.options ?? []).map((o) => o.label).join(', '),
      required: !!f.__config__.required, defaultValue: f.__config__.defaultValue, help: f.placeholder ?? '' });
  };
  const move = (i: number, by: number) => {
    const j = i + by;
    if (j < 0 || j >= fields.length) return;
    const next = [...fields];
    [next[i], next[j]] = [next[j], next[i]];
    setFields(next);
  };
  const save = async () => {
    setError('');
    const body = { workflowId, instId, name, jsonStr: JSON.stringify({ ...doc, fields }) };
    try {
      await call(exists ? '/form/update' : '/form/add', body);
      setExists(true);
      setSaved(true);
    } catch (e: any) {
      setError(e.message);
    }
  };
  const shownDefault = (f: Field) => {
    const d = f.__config__.defaultValue;
    if (d === undefined || d === null) return '';
    const opts = f.__slot__?.options ?? [];
    const label = (v: unknown) => opts.find((o) => o.value === v)?.label ?? String(v);
    return Array.isArray(d) ? d.map(label).join(', ') : opts.length ? label(d) : String(d);
  };
  const previewField = preview(draft, 'default');
  return (
    <div className="page" data-testid="form-designer">
      <div className="page-head"><h2>Form of node {instId}</h2></div>
      <label>Name<input aria-label="Form name" value={name} onChange={(e) => { setName(e.target.value); setSaved(false); }} /></label>
      <table className="mini">
        <thead><tr><th>Label</th><th>Key</th><th>Kind</th><th>Required</th><th>Default</th><th>Help</th><th /></tr></thead>
        <tbody>
          {fields.map((f, i) => (
            <tr key={f.__vModel__ + i} data-testid={`designed-${f.__vModel__}`}><td>{f.__config__.label}</td><td><code>{f.__vModel__}</code></td>
              <td>{KIND_LABELS[kindOf(f)]}{f.__slot__?.options?.length ? <span className="muted small"> ({f.__slot__.options.map((o) => o.label).join(', ')})</span> : null}</td>
              <td>{f.__config__.required ? 'yes' : ''}</td><td>{shownDefault(f)}</td><td className="muted small">{f.placeholder}</td>
              <td className="actions">
                <button className="ghost icon" aria-label={`Move ${f.__vModel__} up`} onClick={() => move(i, -1)}>↑</button>
                <button className="ghost" onClick={() => edit(i)} aria-label={`Edit ${f.__vModel__}`}>Edit</button>
                <button className="ghost icon danger" aria-label={`Remove ${f.__vModel__}`} onClick={() => { setFields(fields.filter((_, j) => j !== i)); if (editing === i) { setEditing(-1); setDraft(emptyDraft); } }}>×</button></td></tr>
          ))}
          {!fields.length && <tr><td colSpan={7} className="muted">No fields.</td></tr>}
        </tbody>
      </table>
      <div className="var-form card setting wide-setting" data-testid="field-editor">
        <h3>{editing >= 0 ? `Change ${fields[editing]?.__config__.label}` : 'New field'}</h3>
        <div className="grid2">
          <label>Field label<input aria-label="Field label" value={draft.label} onChange={(e) => setDraft({ ...draft, label: e.target.value })} /></label>
          <label>Kind<select aria-label="Field type" value={draft.kind} onChange={(e) => setDraft({ ...draft, kind: e.target.value as Kind, defaultValue: undefined })}>
            {KINDS.map((k) => <option key={k} value={k}>{KIND_LABELS[k]}</option>)}</select></label>
        </div>
        {hasOptions(draft.kind) && <label>Choices (separated by commas)<input aria-label="Field choices" value={draft.options} placeholder="Small, Medium, Large"
          onChange={(e) => setDraft({ ...draft, options: e.target.value, defaultValue: undefined })} /></label>}
        {draft.kind !== 'file' && <div className="field">Default value<FieldInput f={previewField} value={draft.defaultValue} set={(v) => setDraft({ ...draft, defaultValue: v })} /></div>}
        <label>Help text<input aria-label="Field help" value={draft.help} onChange={(e) => setDraft({ ...draft, help: e.target.value })} /></label>
        <label className="check"><input type="checkbox" aria-label="Field required" checked={draft.required} onChange={(e) => setDraft({ ...draft, required: e.target.checked })} />Required</label>
        <div className="row-end">
          {editing >= 0 && <button className="ghost" onClick={() => { setEditing(-1); setDraft(emptyDraft); }}>Cancel</button>}
          <button onClick={add} disabled={!draft.label}>{editing >= 0 ? 'Change field' : 'Add field'}</button>
        </div>
      </div>
      {error && <div className="field-error">{error}</div>}
      <button className="primary" onClick={save}>Save form</button>
      {saved && <span className="muted" data-testid="form-saved"> Saved.</span>}
      <p><a href={`#/form?workflow_id=${workflowId}&inst_id=${encodeURIComponent(instId)}`}>Open the form</a></p>
    </div>
  );
}

// A form-trigger workflow's form, open to every signed-in user: a submission starts the workflow.
export function FormFill({ workflowId, instId }: { workflowId: number; instId: string }) {
  const [doc, setDoc] = useState<FormDoc | null>(null);
  const [name, setName] = useState('');
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [started, setStarted] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    call<{ name: string; jsonStr: string }>('/form/get', { workflowId, instId })
      .then((f) => { const d = parseDoc(f.jsonStr); setName(f.name); setDoc(d); setValues(initialValues(d)); })
      .catch((e) => setError(e.message));
  }, [workflowId, instId]);
  const submit = async () => {
    setError('');
    const left = doc ? missing(doc, values) : [];
    if (left.length) { setError(`Required: ${left.join(', ')}`); return; }
    try {
      const r = await call<{ executionUid: string }>('/form/submit', { workflowId, instId, submitData: values });
      setStarted(r.executionUid);
    } catch (e: any) {
      setError(e.message === 'Not Enable' ? "This form's workflow is disabled: it takes submissions once its owner switches it on." : e.message);
    }
  };
  return (
    <div className="page" data-testid="form-fill">
      <div className="page-head"><h2>{name || 'Form'}</h2></div>
      {doc && <Fields doc={doc} values={values} setValues={setValues} />}
      {error && <div className="field-error" data-testid="form-error">{error}</div>}
      {started ? <p data-testid="form-started">Submitted: run {started} started.</p> : <button className="primary" onClick={submit} disabled={!doc}>Submit</button>}
    </div>
  );
}

interface Submission { id: number; formInstId: number; name: string; url: string; createAt: string; UpdateAt: string }

export function FormsPage() {
  const [status, setStatus] = useState('');
  const [list, setList] = useState<Submission[]>([]);
  useEffect(() => {
    call<{ list: Submission[] | null }>('/form/list', { status, limit: 50 }).then((r) => setList(r.list ?? [])).catch(() => setList([]));
  }, [status]);
  return (
    <div className="page" data-testid="forms">
      <div className="page-head">
        <h2>Forms</h2>
        <select aria-label="Form status" value={status} onChange={(e) => setStatus(e.target.value)}>
          <option value="">All</option><option value="todo">To fill in</option><option value="done">Submitted</option>
        </select>
      </div>
      <table className="list">
        <thead><tr><th>Form</th><th>Created</th><th>Updated</th></tr></thead>
        <tbody>
          {list.map((s) => (
            <tr key={s.id}><td><a className="name" href={s.url.slice(s.url.indexOf('#'))}>{s.name || `form ${s.formInstId}`}</a></td>
              <td>{fmtTime(s.createAt)}</td><td>{fmtTime(s.UpdateAt)}</td></tr>
          ))}
          {!list.length && <tr><td colSpan={3} className="muted">No forms.</td></tr>}
        </tbody>
      </table>
    </div>
  );
}

// One submission: the form as it waits for the member, or as it was submitted.
export function FormInstView({ executionUid, instId, opId }: { executionUid: string; instId: string; opId: number }) {
  const [inst, setInst] = useState<{ name: string; status: string; jsonStr: string; submitter: string } | null>(null);
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [error, setError] = useState('');
  const load = useCallback(() => {
    call<any>('/form/inst', { executionUid, instId, opId }).then((i) => { setInst(i); if (i.status === 'todo') setValues(initialValues(parseDoc(i.jsonStr))); })
      .catch((e) => setError(e.message));
  }, [executionUid, instId, opId]);
  useEffect(load, [load]);
  const submit = async () => {
    setError('');
    const left = inst ? missing(parseDoc(inst.jsonStr), values) : [];
    if (left.length) { setError(`Required: ${left.join(', ')}`); return; }
    try {
      await call('/form/submit', { executionUid, instId, submitData: values });
      load();
    } catch (e: any) {
      setError(e.message);
    }
  };
  return (
    <div className="page" data-testid="form-inst">
      <div className="page-head"><h2>{inst?.name || 'Form'}</h2>{inst && <span className="muted" data-testid="form-inst-status">{inst.status}</span>}</div>
      {inst && <Fields doc={parseDoc(inst.jsonStr)} values={values} setValues={setValues} readOnly={inst.status !== 'todo'} />}
      {error && <div className="field-error">{error}</div>}
      {inst?.status === 'todo' && <button className="primary" onClick={submit}>Submit</button>}
    </div>
  );
}
