import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { call, fmtTime } from './api';

// Knowledge bases: an uploaded text file cut into chunks, embedded by an Ollama server and kept
// in a Qdrant collection. Adding or changing one embeds the file, which can take a while.

interface KnowledgeItem {
  id: number; name: string; fileId: string; collectionName: string; chunkSize: number; chunkOverlap: number;
  topK: number; scoreThreshold: number; dbServer: string; db: string; llmServer: string; llmModel: string; sep: string; updateAt: string;
}
type KnowledgeForm = Omit<KnowledgeItem, 'name' | 'collectionName' | 'updateAt'>;

const fresh = (): KnowledgeForm => ({ id: 0, fileId: '', chunkSize: 500, chunkOverlap: 50, topK: 3, scoreThreshold: 0.5,
  dbServer: 'http://127.0.0.1:6333', db: '', llmServer: 'http://127.0.0.1:11434', llmModel: '', sep: '' });

export function KnowledgeBases() {
  const [keyword, setKeyword] = useState('');
  const [data, setData] = useState<{ total: number; list: KnowledgeItem[] } | null>(null);
  const [error, setError] = useState('');
  const [form, setForm] = useState<KnowledgeForm | null>(null);
  const [formError, setFormError] = useState('');
  const [busy, setBusy] = useState(false);
  const [models, setModels] = useState<string[] | null | undefined>(undefined);
  const reload = useCallback(() => {
    call<{ total: number; list: KnowledgeItem[] }>('/rag/knowledge_list', { limit: 100, offset: 0, keyword })
      .then((d) => { setData(d); setError(''); }).catch((e) => setError(e.message));
  }, [keyword]);
  useEffect(() => { reload(); }, [reload]);
  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!form) return;
    setBusy(true);
    try {
      await call(form.id ? '/rag/update_knowledge' : '/rag/add_knowledge', form);
      setForm(null);
    } catch (err: any) { setFormError(err.message); }
    setBusy(false);
    reload();
  };
  const remove = async (id: number) => {
    try { await call('/rag/delete_knowledge', { ids: [id] }); } catch (e: any) { setError(e.message); }
    reload();
  };
  const lookUp = async () => {
    if (!form) return;
    try {
      const r = await call<{ list: string[] | null }>('/rag/model_list', { llm: 'ollama', serverUrl: form.llmServer });
      setModels(r.list);
    } catch (e: any) { setFormError(e.message); }
  };
  const num = (k: keyof KnowledgeForm) => (e: { target: { value: string } }) => form && setForm({ ...form, [k]: Number(e.target.value) });
  const text = (k: keyof KnowledgeForm) => (e: { target: { value: string } }) => form && setForm({ ...form, [k]: e.target.value });
  const items = data?.list ?? [];
  return (
    <div className="page" data-testid="knowledge">
      <div className="page-head">
        <h2>Knowledge bases</h2>
        <div className="spacer" />
        <input aria-label="Search" placeholder="Search" value={keyword} onChange={(e) => setKeyword(e.target.value)} />
        <button className="primary" onClick={() => { setForm(fresh()); setFormError(''); setModels(undefined); }}>New knowledge base</button>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <table className="list">
        <thead><tr><th>Id</th><th>File</th><th>Chunks</th><th>Servers</th><th>Updated</th><th /></tr></thead>
        <tbody>
          {items.map((k) => (
            <tr key={k.id} data-testid="knowledge-row">
              <td>{k.id}</td>
              <td><span className="name">{k.name}</span><div className="muted small">{k.fileId}</div></td>
              <td className="small">{k.chunkSize} / {k.chunkOverlap}</td>
              <td className="muted small">{k.dbServer}<br />{k.llmServer}</td>
              <td className="muted small">{fmtTime(k.updateAt)}</td>
              <td className="actions">
                <button className="ghost" onClick={() => { setForm({ ...k }); setFormError(''); setModels(undefined); }}>Edit</button>
                <button className="ghost danger" onClick={() => remove(k.id)} aria-label={`Delete ${k.name}`}>Delete</button>
              </td>
            </tr>
          ))}
          {data && !items.length && <tr><td colSpan={6} className="empty">No knowledge bases yet.</td></tr>}
        </tbody>
      </table>
      {form && (
        <div className="modal-back" onClick={() => setForm(null)}>
          <form className="card modal wide" onClick={(e) => e.stopPropagation()} onSubmit={save} role="dialog" data-testid="knowledge-form">
            <h3>{form.id ? 'Edit knowledge base' : 'New knowledge base'}</h3>
            <label>File id (from Uploads{form.id ? '; empty keeps the file' : ''})<input name="fileId" value={form.fileId} onChange={text('fileId')} /></label>
            <label>Chunk size<input name="chunkSize" type="number" value={form.chunkSize} onChange={num('chunkSize')} /></label>
            <label>Chunk overlap<input name="chunkOverlap" type="number" value={form.chunkOverlap} onChange={num('chunkOverlap')} /></label>
            <label>Separator (kept with the base)<input name="sep" value={form.sep} onChange={text('sep')} /></label>
            <label>Qdrant server<input name="dbServer" value={form.dbServer} onChange={text('dbServer')} /></label>
            <label>Ollama server<input name="llmServer" value={form.llmServer} onChange={text('llmServer')} /></label>
            <label>Model
              <input name="llmModel" value={form.llmModel} onChange={text('llmModel')} list="knowledge-models" />
              <datalist id="knowledge-models">{(models ?? []).map((m) => <option key={m} value={m} />)}</datalist>
            </label>
            <div className="row-end">
              <button type="button" onClick={lookUp}>List the server's models</button>
              {models === null && <span className="muted small" data-testid="no-models">The server listed no models.</span>}
              {models && <span className="muted small" data-testid="models">{models.length} models</span>}
            </div>
            {formError && <div className="field-error" data-testid="knowledge-error">{formError}</div>}
            <div className="row-end"><button type="button" onClick={() => setForm(null)}>Cancel</button><button className="primary" disabled={busy}>{busy ? 'Embedding…' : 'Save'}</button></div>
          </form>
        </div>
      )}
    </div>
  );
}
