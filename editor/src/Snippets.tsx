import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { call, fmtTime } from './api';
import { CodeEditor } from './CodeEditor';

// The signed-in user's code snippets: listed and searched by name, created, edited in Monaco,
// renamed and deleted; Python and JavaScript can be tried at once. Script nodes that reference
// a snippet run its saved file.

interface SnippetItem { id: number; filename: string; filepath: string; language: string; updateAt: string }
interface Snippet { id: number; filename: string; language: string; code: string; filepath: string }
interface DebugAnswer { output: string; error: string; interpreter: string }

const languages = ['python', 'javascript', 'php', 'lua', 'go', 'shell', ''];
// The editor's language names, and the trial runs the server offers.
const monacoLanguage = (l: string) => (l === 'shell' ? 'shell' : l === 'go' ? 'go' : l || 'plaintext');
const debugLanguage = (l: string) => (l === 'python' ? 'python3' : l === 'javascript' ? 'javascript' : '');

export function Snippets() {
  const [keyword, setKeyword] = useState('');
  const [items, setItems] = useState<SnippetItem[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState('');
  const [open, setOpen] = useState<Snippet | null>(null);
  const [note, setNote] = useState('');
  const [run, setRun] = useState<DebugAnswer | null>(null);
  const [running, setRunning] = useState(false);
  const reload = useCallback(() => {
    call<{ list: SnippetItem[] | null; total: number }>('/snippet/list', { filename: keyword, limit: 100 })
      .then((r) => { setItems(r.list ?? []); setTotal(r.total); setError(''); })
      .catch((e) => setError(e.message));
  }, [keyword]);
  useEffect(() => { reload(); }, [reload]);

  const openSnippet = async (id: number) => {
    try {
      const s = await call<Snippet>('/snippet/get/' + id, undefined, 'GET');
      setOpen(s); setNote(''); setRun(null);
    } catch (e: any) { setError(e.message); }
  };
  const save = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!open) return;
    try {
      const r = await call<{ id: number }>('/snippet/edit', { id: open.id, filename: open.filename.trim(), language: open.language, code: open.code, tags: [] });
      setNote('Saved.'); setError('');
      await openSnippet(r.id);
      setNote('Saved.');
      reload();
    } catch (err: any) { setError(err.message); }
  };
  const remove = async (id: number) => {
    try { await call('/snippet/delete', { ids: [id] }); } catch (e: any) { setError(e.message); }
    if (open?.id === id) setOpen(null);
    reload();
  };
  const tryIt = async () => {
    if (!open) return;
    setRunning(true); setRun(null);
    try { setRun(await call<DebugAnswer>('/snippet/debug', { language: debugLanguage(open.language), code: open.code, id: open.id })); }
    catch (e: any) { setError(e.message); }
    setRunning(false);
  };

  return (
    <div className="page" data-testid="snippets">
      <div className="page-head">
        <h2>Snippets</h2>
        <button onClick={() => { setOpen({ id: 0, filename: '', language: 'python', code: '', filepath: '' }); setNote(''); setRun(null); }}>New snippet</button>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <p className="muted small">Code kept on the server; script nodes can reference a snippet and run its file.</p>
      <div className="row">
        <input aria-label="Search snippets" placeholder="search by name" value={keyword} onChange={(e) => setKeyword(e.target.value)} />
        <span className="muted small" data-testid="snippets-total">{total} snippets</span>
      </div>
      <table className="list">
        <thead><tr><th>Name</th><th>Language</th><th>Changed</th><th /></tr></thead>
        <tbody>
          {(items ?? []).map((s) => (
            <tr key={s.id}>
              <td><a href="#/snippets" onClick={(e) => { e.preventDefault(); openSnippet(s.id); }}>{s.filename}</a></td>
              <td className="muted small">{s.language}</td>
              <td className="muted small">{fmtTime(s.updateAt)}</td>
              <td className="actions"><button className="ghost danger" onClick={() => remove(s.id)} aria-label={`Delete ${s.filename}`}>Delete</button></td>
            </tr>
          ))}
          {items && !items.length && <tr><td colSpan={4} className="empty">No snippets.</td></tr>}
        </tbody>
      </table>
      {open && (
        <form className="file-open" data-testid="snippet-open" onSubmit={save}>
          <div className="row">
            <input aria-label="Snippet name" placeholder="name.py" value={open.filename} onChange={(e) => setOpen({ ...open, filename: e.target.value })} />
            <select aria-label="Snippet language" value={open.language} onChange={(e) => setOpen({ ...open, language: e.target.value })}>
              {languages.map((l) => <option key={l} value={l}>{l || '(none)'}</option>)}
            </select>
            {open.filepath && <code className="muted small">{open.filepath}</code>}
          </div>
          <CodeEditor value={open.code} language={monacoLanguage(open.language)} height={240} onChange={(code) => setOpen((o) => (o ? { ...o, code } : o))} />
          <div className="row">
            <button type="submit">Save snippet</button>
            <button type="button" onClick={tryIt} disabled={running || !debugLanguage(open.language)}>{running ? 'Running…' : 'Run'}</button>
            <span className="muted small" data-testid="snippet-note">{note}</span>
          </div>
          {run && (
            <div data-testid="snippet-run">
              {run.interpreter && <p className="muted small">Ran with {run.interpreter}</p>}
              <pre data-testid="snippet-output">{run.output}</pre>
              {run.error && <pre className="error-box" data-testid="snippet-error">{run.error}</pre>}
            </div>
          )}
        </form>
      )}
    </div>
  );
}
