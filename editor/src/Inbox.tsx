import { useCallback, useEffect, useState } from 'react';
import { call, fmtTime } from './api';
import { readMessage } from './messageText';
import { ContentFields } from './contentFields';

// The signed-in user's notices: a page of them (all, unread or read), one in full (reading it
// marks it read), marking read and deleting, one by one or all at once.

interface Message { id: number; title: string; msgType: string; status: number; createAt: string }
interface Detail { title: string; content: string; createAt: string }

export default function Inbox({ go, messageId, onChanged }: { go: (h: string) => void; messageId: number; onChanged: () => void }) {
  const [status, setStatus] = useState(0);
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<{ total: number; list: Message[] | null } | null>(null);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [detail, setDetail] = useState<Detail | null>(null);
  const [error, setError] = useState('');
  // The approvals waiting for this user, shown above the notices.
  const [pending, setPending] = useState<{ id: number; name: string; content: string; createAt: string; finalStatus: string }[]>([]);
  useEffect(() => {
    call<{ list: typeof pending | null }>('/approval/list', { status: 'todo', limit: 50 })
      .then((r) => setPending((r.list ?? []).filter((a) => a.finalStatus === 'doing')), () => {});
  }, []);
  const limit = 20;
  const load = useCallback(async () => {
    try {
      setPage(await call('/message/list', { status, limit, offset }));
      setError('');
    } catch (e: any) { setError(e.message); }
  }, [status, offset]);
  useEffect(() => { load(); }, [load]);
  useEffect(() => {
    if (!messageId) { setDetail(null); return; }
    call<Detail>(`/message/detail/${messageId}`).then((d) => { setDetail(d); load(); onChanged(); }).catch((e) => setError(e.message));
  }, [messageId]);
  const act = async (path: string, body: object) => {
    setError('');
    try { await call(path, body); } catch (e: any) { setError(e.message); }
    setChosen(new Set());
    await load();
    onChanged();
  };
  const list = page?.list ?? [];
  const ids = [...chosen];
  const toggle = (id: number) => { const next = new Set(chosen); if (!next.delete(id)) next.add(id); setChosen(next); };
  const body = detail && readMessage(detail.content);
  return (
    <div className="page" data-testid="inbox">
      <div className="page-head">
        <h2>Inbox</h2>
        <div className="segmented" role="group" aria-label="Messages shown">
          {[[0, 'All'], [-1, 'Unread'], [1, 'Read']].map(([v, name]) => (
            <button key={v} className={status === v ? 'on' : ''} onClick={() => { setStatus(v as number); setOffset(0); }}>{name}</button>
          ))}
        </div>
        <div className="spacer" />
        <button disabled={!ids.length} onClick={() => act('/message/read', { ids, isAll: false })}>Mark read</button>
        <button onClick={() => act('/message/read', { ids: [], isAll: true })}>Mark all read</button>
        <button className="danger" disabled={!ids.length} onClick={() => act('/message/delete', { ids, isAll: false })}>Delete</button>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      {pending.length > 0 && (
        <div className="card pending" data-testid="inbox-approvals">
          <div className="pending-box"><b>{pending.length} approval{pending.length === 1 ? '' : 's'} waiting for your decision</b>
            <a href="#/approvals" onClick={(e) => { e.preventDefault(); go('/approvals'); }}>Decide in Approvals</a></div>
          {pending.slice(0, 5).map((a) => (
            <div key={a.id} className="pending-item"><span className="name">{a.name}</span> <span className="muted small">{fmtTime(a.createAt)}</span><ContentFields content={a.content} /></div>
          ))}
        </div>
      )}
      <table className="list">
        <thead><tr><th style={{ width: 36 }} /><th>Title</th><th>Kind</th><th>Received</th><th /></tr></thead>
        <tbody>
          {list.map((m) => (
            <tr key={m.id} className={m.status === -1 ? 'msg-unread' : ''} data-testid={`message-${m.id}`} data-status={m.status === -1 ? 'unread' : 'read'}>
              <td><input type="checkbox" checked={chosen.has(m.id)} onChange={() => toggle(m.id)} aria-label={`Choose ${m.title}`} /></td>
              <td><a className="name" href={`#/inbox?id=${m.id}`}>{m.title}</a>{m.status === -1 && <span className="tag fast"> new</span>}</td>
              <td>{m.msgType}</td>
              <td className="muted small">{fmtTime(m.createAt)}</td>
              <td className="actions"><button className="ghost danger" aria-label={`Delete ${m.title}`} onClick={() => act('/message/delete', { ids: [m.id], isAll: false })}>Delete</button></td>
            </tr>
          ))}
          {page && !list.length && <tr><td colSpan={5} className="empty">No messages.</td></tr>}
        </tbody>
      </table>
      {page && page.total > limit && (
        <div className="pager"><span className="muted">{page.total} messages</span>
          <button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - limit))}>Previous</button>
          <button disabled={offset + limit >= page.total} onClick={() => setOffset(offset + limit)}>Next</button></div>
      )}
      {detail && body && (
        <section className="msg-body" data-testid="message-detail">
          <div className="page-head"><h3>{detail.title || 'This message is gone'}</h3><span className="muted small">{detail.createAt}</span>
            <div className="spacer" /><button className="ghost icon" aria-label="Close" onClick={() => go('/inbox')}>×</button></div>
          {body.lines.map((l, i) => <p key={i}>{l}</p>)}
          {body.links.length > 0 && (
            <p data-testid="message-links">{body.links.map((l, i) => l.route
              ? <button key={i} className="small-btn" onClick={() => go(l.route!)}>Open {l.label.startsWith('#') ? l.route : l.label}</button>
              : <a key={i} href={l.href} target="_blank" rel="noreferrer noopener">{l.label}</a>)}</p>
          )}
        </section>
      )}
    </div>
  );
}
