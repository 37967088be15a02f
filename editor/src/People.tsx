import { useCallback, useEffect, useState } from 'react';
import { call, fmtTime } from './api';

// What people do for waiting runs: decide their approvals, design the forms of form nodes,
// fill them in, and look at what they submitted.

interface ApprovalItem { id: number; approvalId: number; name: string; users: string; content: string; attr: string; operation: number; comment: string; finalStatus: string; createAt: string; updateAt: string }

export function ApprovalsPage() {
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
              <td>{a.name}</td><td>{a.content}</td><td>{a.attr}</td><td>{a.users}</td>
              <td>{a.operation === 0 ? a.finalStatus : a.operation === 1 ? 'agreed' : a.operation === -1 ? 'rejected' : a.finalStatus}</td>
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

// The designer's document, as far as this editor draws it: one input per field.
interface Field { __config__: { label?: string; tag?: string; defaultValue?: unknown; required?: boolean }; __vModel__: string; type?: string; disabled?: boolean; style: object; __slot__: { options: null } }
interface FormDoc { fields: Field[] }
const parseDoc = (text: string): FormDoc => {
  try {
    const d = JSON.parse(text);
    return { ...d, fields: Array.isArray(d?.fields) ? d.fields : [] };
  } catch {
    return { fields: [] };
  }
};

function Fields({ doc, values, setValues }: { doc: FormDoc; values: Record<string, any>; setValues: (v: Record<string, any>) => void }) {
  return (
    <div className="form-fields">
      {doc.fields.map((f) => (
        <label key={f.__vModel__}>{f.__config__.label || f.__vModel__}
          <input aria-label={f.__config__.label || f.__vModel__} disabled={!!f.disabled} type={f.type === 'number' ? 'number' : 'text'}
            value={values[f.__vModel__] ?? (f.__config__.defaultValue as any) ?? ''}
            onChange={(e) => setValues({ ...values, [f.__vModel__]: f.type === 'number' ? Number(e.target.value) : e.target.value })} />
        </label>
      ))}
    </div>
  );
}

// The form of one node of a workflow: its fields, saved as the owner's draft.
export function FormDesigner({ workflowId, instId }: { workflowId: number; instId: string }) {
  const [name, setName] = useState('');
  const [fields, setFields] = useState<Field[]>([]);
  const [saved, setSaved] = useState(false);
  const [exists, setExists] = useState(false);
  const [error, setError] = useState('');
  const [label, setLabel] = useState('');
  const [type, setType] = useState('text');
  useEffect(() => {
    call<{ name: string; jsonStr: string }>('/form/get', { workflowId, instId })
      .then((f) => { setName(f.name); setFields(parseDoc(f.jsonStr).fields); setExists(true); })
      .catch(() => setExists(false));
  }, [workflowId, instId]);
  const add = () => {
    if (!label) return;
    const key = label.toLowerCase().replace(/[^a-z0-9]+/g, '_');
    setFields([...fields, { __config__: { label, tag: 'el-input' }, __vModel__: key, type: type === 'number' ? 'number' : undefined, style: {}, __slot__: { options: null } }]);
    setLabel('');
    setSaved(false);
  };
  const save = async () => {
    setError('');
    const body = { workflowId, instId, name, jsonStr: JSON.stringify({ fields }) };
    try {
      await call(exists ? '/form/update' : '/form/add', body);
      setExists(true);
      setSaved(true);
    } catch (e: any) {
      setError(e.message);
    }
  };
  return (
    <div className="page" data-testid="form-designer">
      <div className="page-head"><h2>Form of node {instId}</h2></div>
      <label>Name<input aria-label="Form name" value={name} onChange={(e) => { setName(e.target.value); setSaved(false); }} /></label>
      <table className="mini">
        <thead><tr><th>Label</th><th>Key</th><th>Type</th><th /></tr></thead>
        <tbody>
          {fields.map((f, i) => (
            <tr key={f.__vModel__ + i}><td>{f.__config__.label}</td><td><code>{f.__vModel__}</code></td><td>{f.type ?? 'text'}</td>
              <td><button className="ghost icon danger" aria-label={`Remove ${f.__vModel__}`} onClick={() => { setFields(fields.filter((_, j) => j !== i)); setSaved(false); }}>×</button></td></tr>
          ))}
          {!fields.length && <tr><td colSpan={4} className="muted">No fields.</td></tr>}
        </tbody>
      </table>
      <div className="var-form">
        <label>Field label<input aria-label="Field label" value={label} onChange={(e) => setLabel(e.target.value)} /></label>
        <label>Type<select aria-label="Field type" value={type} onChange={(e) => setType(e.target.value)}><option>text</option><option>number</option></select></label>
        <button className="ghost" onClick={add} disabled={!label}>Add field</button>
      </div>
      {error && <div className="field-error">{error}</div>}
      <button className="primary" onClick={save}>Save form</button>
      {saved && <span className="muted" data-testid="form-saved"> Saved.</span>}
      <p><a href={`#/form?workflow_id=${workflowId}&inst_id=${encodeURIComponent(instId)}`}>Open the form</a></p>
    </div>
  );
}

// A form-trigger workflow's public form: a submission starts the workflow.
export function FormFill({ workflowId, instId }: { workflowId: number; instId: string }) {
  const [doc, setDoc] = useState<FormDoc | null>(null);
  const [name, setName] = useState('');
  const [values, setValues] = useState<Record<string, any>>({});
  const [started, setStarted] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    call<{ name: string; jsonStr: string }>('/form/get', { workflowId, instId })
      .then((f) => { setName(f.name); setDoc(parseDoc(f.jsonStr)); })
      .catch((e) => setError(e.message));
  }, [workflowId, instId]);
  const submit = async () => {
    setError('');
    try {
      const r = await call<{ executionUid: string }>('/form/submit', { workflowId, instId, submitData: values });
      setStarted(r.executionUid);
    } catch (e: any) {
      setError(e.message);
    }
  };
  return (
    <div className="page" data-testid="form-fill">
      <div className="page-head"><h2>{name || 'Form'}</h2></div>
      {doc && <Fields doc={doc} values={values} setValues={setValues} />}
      {error && <div className="field-error">{error}</div>}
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
  const [values, setValues] = useState<Record<string, any>>({});
  const [error, setError] = useState('');
  const load = useCallback(() => {
    call<any>('/form/inst', { executionUid, instId, opId }).then(setInst).catch((e) => setError(e.message));
  }, [executionUid, instId, opId]);
  useEffect(load, [load]);
  const submit = async () => {
    setError('');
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
      {inst && <Fields doc={parseDoc(inst.jsonStr)} values={values} setValues={setValues} />}
      {error && <div className="field-error">{error}</div>}
      {inst?.status === 'todo' && <button className="primary" onClick={submit}>Submit</button>}
    </div>
  );
}
