import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { call } from './api';

// The signed-in user's file space: one folder at a time, a file opened in a text area and
// saved back whole, new folders and files, deletion.

interface FileItem { title: string; key: string; size: number; modTime: string; folder: boolean }

export function Files() {
  const [dir, setDir] = useState('');
  const [items, setItems] = useState<FileItem[] | null>(null);
  const [error, setError] = useState('');
  const [open, setOpen] = useState<{ key: string; content: string; modTime: string } | null>(null);
  const [newName, setNewName] = useState('');
  const [note, setNote] = useState('');
  const reload = useCallback(() => {
    call<{ total: number; list: FileItem[] | null }>('/file/list', { dir })
      .then((r) => { setItems(r.list ?? []); setError(''); })
      .catch((e) => setError(e.message));
  }, [dir]);
  useEffect(() => { reload(); }, [reload]);
  const inDir = (name: string) => (dir ? dir + '/' + name : name);
  const openFile = async (key: string) => {
    try {
      const r = await call<{ content: string; modTime: string }>('/file/detail', { key });
      setOpen({ key, content: r.content, modTime: r.modTime }); setNote('');
    } catch (e: any) { setError(e.message); }
  };
  const save = async () => {
    if (!open) return;
    try {
      const r = await call<{ modTime: string; size: number }>('/file/update', { key: open.key, content: open.content });
      setOpen({ ...open, modTime: r.modTime }); setNote(`Saved, ${r.size} bytes.`); reload();
    } catch (e: any) { setError(e.message); }
  };
  const create = async (e: FormEvent, folder: boolean) => {
    e.preventDefault();
    if (!newName.trim()) return;
    try {
      if (folder) await call('/file/mkdir', { dir: inDir(newName.trim()) });
      else { await call('/file/update', { key: inDir(newName.trim()), content: '' }); await openFile(inDir(newName.trim())); }
      setNewName(''); reload();
    } catch (err: any) { setError(err.message); }
  };
  const remove = async (key: string) => {
    try { await call('/file/delete', { keyList: [key] }); } catch (e: any) { setError(e.message); }
    if (open?.key === key) setOpen(null);
    reload();
  };
  const up = dir.includes('/') ? dir.slice(0, dir.lastIndexOf('/')) : '';
  return (
    <div className="page" data-testid="files">
      <div className="page-head"><h2>Files</h2></div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <p className="muted small">Your own folder on the server; the write-file node writes here too.</p>
      <div className="crumbs" data-testid="files-dir">/{dir}{dir && <button className="ghost" onClick={() => setDir(up)}>Up</button>}</div>
      <form className="row" onSubmit={(e) => create(e, false)}>
        <input aria-label="New name" placeholder="name" value={newName} onChange={(e) => setNewName(e.target.value)} />
        <button type="submit">New file</button>
        <button type="button" onClick={(e) => create(e as unknown as FormEvent, true)}>New folder</button>
      </form>
      <table className="list">
        <thead><tr><th>Name</th><th>Size</th><th>Modified</th><th /></tr></thead>
        <tbody>
          {(items ?? []).map((f) => (
            <tr key={f.key}>
              <td>{f.folder
                ? <a href="#/files" onClick={(e) => { e.preventDefault(); setDir(f.key); }}>{f.title}/</a>
                : <a href="#/files" onClick={(e) => { e.preventDefault(); openFile(f.key); }}>{f.title}</a>}</td>
              <td className="muted small">{f.folder ? '' : f.size}</td>
              <td className="muted small">{f.modTime}</td>
              <td className="actions"><button className="ghost danger" onClick={() => remove(f.key)} aria-label={`Delete ${f.title}`}>Delete</button></td>
            </tr>
          ))}
          {items && !items.length && <tr><td colSpan={4} className="empty">No files.</td></tr>}
        </tbody>
      </table>
      {open && (
        <div className="file-open" data-testid="file-open">
          <h3><code>{open.key}</code> <span className="muted small">{open.modTime}</span></h3>
          <textarea aria-label="File content" rows={12} value={open.content} onChange={(e) => setOpen({ ...open, content: e.target.value })} />
          <div className="row"><button onClick={save}>Save file</button><span className="muted small" data-testid="file-note">{note}</span></div>
        </div>
      )}
    </div>
  );
}
