import { useEffect, useState } from 'react';
import { call, fmtTime } from './api';

// The timetables of the caller's scheduled workflows (the cron list), searchable by name.
interface CronItem { id: number; workflowId: number; enabled: boolean; name: string; cron: string; createAt: string; updateAt: string }
const PAGE = 20;

export default function Schedules() {
  const [items, setItems] = useState<CronItem[] | null>(null);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(0);
  const [name, setName] = useState('');
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      call<{ total: number; list: CronItem[] | null }>('/workflow/cron_list', { name, status, limit: PAGE, offset: page * PAGE })
        .then((r) => { if (live) { setItems(r.list ?? []); setTotal(r.total); setError(''); } })
        .catch((e) => live && setError(e.message));
    }, name ? 200 : 0);
    return () => { live = false; clearTimeout(t); };
  }, [name, status, page]);

  const pages = Math.max(1, Math.ceil(total / PAGE));
  return (
    <div className="page" data-testid="schedules">
      <div className="page-head">
        <h2>Schedules</h2>
        <input className="search" placeholder="Search workflow name" value={name} aria-label="Search schedules"
          onChange={(e) => { setName(e.target.value); setPage(0); }} />
        <select className="narrow" value={status} aria-label="Enabled" onChange={(e) => { setStatus(e.target.value); setPage(0); }}>
          <option value="">all</option><option value="true">enabled</option><option value="false">disabled</option>
        </select>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <table className="list">
        <thead><tr><th>Workflow</th><th>Timetable</th><th>Enabled</th><th>Updated</th></tr></thead>
        <tbody>
          {(items ?? []).map((c) => (
            <tr key={c.id}>
              <td><a className="name" href={`#/workflow/${c.workflowId}`}>{c.name || `#${c.workflowId}`}</a></td>
              <td><code>{c.cron}</code><div className="muted small">second minute hour monthday month weekday</div></td>
              <td><span className={`tag ${c.enabled ? 'on' : ''}`}>{c.enabled ? 'enabled' : 'disabled'}</span></td>
              <td className="muted small">{fmtTime(c.updateAt)}</td>
            </tr>
          ))}
          {items && items.length === 0 && <tr><td colSpan={4} className="empty">{name || status ? 'No schedule matches.' : 'No scheduled workflows: start one with the "Schedule" trigger.'}</td></tr>}
        </tbody>
      </table>
      <div className="pager">
        <span className="muted">{total} schedule{total === 1 ? '' : 's'}</span>
        <button disabled={page === 0} onClick={() => setPage(page - 1)}>Previous</button>
        <span>{page + 1} / {pages}</span>
        <button disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>Next</button>
      </div>
    </div>
  );
}
