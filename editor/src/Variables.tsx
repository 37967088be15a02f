import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { call } from './api';

interface Variable { id: number; variableKey: string; variableType: string; variableValue: string }

// The workflow's variables: a default per key, read and set by "Variable" nodes during a run.
export function VariablesPanel({ workflowId, onClose }: { workflowId: number; onClose: () => void }) {
  const [list, setList] = useState<Variable[]>([]);
  const [key, setKey] = useState('');
  const [value, setValue] = useState('');
  const [type, setType] = useState('string');
  const [error, setError] = useState('');
  const load = useCallback(async () => {
    try {
      const r = await call<{ list: Variable[] | null }>('/local_variable/list', { workflowId });
      setList(r.list ?? []);
    } catch (e: any) {
      setError(e.message);
    }
  }, [workflowId]);
  useEffect(() => { load(); }, [load]);
  const add = async (e: FormEvent) => {
    e.preventDefault();
    setError('');
    try {
      await call('/local_variable/create', { workflowId, key, value, type });
      setKey('');
      setValue('');
      load();
    } catch (err: any) {
      setError(err.message);
    }
  };
  const remove = async (k: string) => {
    try {
      await call('/local_variable/delete', { workflowId, keys: [k] });
    } catch (err: any) {
      setError(err.message);
    }
    load();
  };
  return (
    <aside className="side panel" data-testid="variables">
      <div className="panel-head"><h3>Variables</h3><button className="ghost icon" onClick={onClose} aria-label="Close">×</button></div>
      <table className="mini">
        <thead><tr><th>Key</th><th>Type</th><th>Default</th><th /></tr></thead>
        <tbody>
          {list.map((v) => (
            <tr key={v.id}><td><code>{v.variableKey}</code></td><td>{v.variableType}</td><td>{v.variableValue}</td>
              <td><button className="ghost icon danger" onClick={() => remove(v.variableKey)} aria-label={`Delete ${v.variableKey}`}>×</button></td></tr>
          ))}
          {!list.length && <tr><td colSpan={4} className="muted">No variables.</td></tr>}
        </tbody>
      </table>
      <form onSubmit={add} className="var-form">
        <label>Key<input value={key} onChange={(e) => setKey(e.target.value)} placeholder="letters, digits, _" /></label>
        <label>Type<select value={type} onChange={(e) => setType(e.target.value)}><option>string</option><option>number</option><option>boolean</option></select></label>
        <label>Default<input value={value} onChange={(e) => setValue(e.target.value)} /></label>
        {error && <div className="field-error">{error}</div>}
        <button className="primary" disabled={!key}>Add variable</button>
      </form>
    </aside>
  );
}
