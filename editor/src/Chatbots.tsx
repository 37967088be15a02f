import { useCallback, useEffect, useState } from 'react';
import { call, fmtTime } from './api';
import { BarChart, Stat, type DaySeries } from './BarChart';

// What the chatbot routes serve: the user's Telegram chatbots (a page, filtered by tags), the
// WeChat Work customer-service accounts, and per chatbot and day its new users, active users
// and received messages, with an overview.
interface TelegramBot { id: number; workflowId: number; name: string; targets: string; keyword: string; keywordMatch: string; msgType: string; enabled: boolean; bot: string; createAt: string; UpdateAt: string }
interface KeFuAccount { id: number; workflowId: number; workflowName: string; workflowUrl: string; name: string; bot: string; targets: string; msgType: string; enabled: boolean; link: string; avatar: string; openKfId: string; createAt: string }
interface Series { dates: string[] | null; counts: number[] | null; chatbotId: number; name: string; totalReceived?: number }
interface Overview { totalUser: number; activeUser: number; newUser: number; avgDailyActiveUser: number }

export const CHATBOT_RANGES = ['7', '30', '90', '180'];
const PAGE = 20;

const chartOf = (s: Series | null): DaySeries | null =>
  s && { dates: s.dates ?? [], done: s.counts ?? [], error: (s.dates ?? []).map(() => 0) };

export default function Chatbots({ go, chatbotId, range }: { go: (h: string) => void; chatbotId: number; range: string }) {
  const [bots, setBots] = useState<TelegramBot[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(0);
  const [keyword, setKeyword] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [chosenTags, setChosenTags] = useState<string[]>([]);
  const [confirm, setConfirm] = useState<TelegramBot | null>(null);
  const [error, setError] = useState('');
  const [loaded, setLoaded] = useState(false);
  const pick = (id: number, r: string) => go(`/chatbots?chatbot=${id}&range=${r}`);

  const load = useCallback(async () => {
    try {
      const [list, t] = await Promise.all([
        call<{ total: number; list: TelegramBot[] | null }>('/chatbot/telegram', { limit: PAGE, offset: page * PAGE, keyword, tags: chosenTags }),
        call<{ list: string[] | null }>('/chatbot/tags', {}),
      ]);
      setBots(list.list ?? []);
      setTotal(list.total);
      setTags([...new Set(t.list ?? [])]);
      setError('');
    } catch (e: any) {
      setError(e.message);
    }
    setLoaded(true);
  }, [page, keyword, chosenTags]);
  useEffect(() => { load(); }, [load]);

  const toggle = async (b: TelegramBot) => {
    try {
      await call('/chatbot/enabled', { workflowId: b.workflowId, enabled: !b.enabled });
    } catch (e: any) {
      setError(e.message);
    }
    load();
  };
  const remove = async (b: TelegramBot) => {
    setConfirm(null);
    try {
      await call('/chatbot/delete', { workflowId: b.workflowId, botId: '', bot: b.bot });
    } catch (e: any) {
      setError(e.message);
    }
    load();
  };
  const flip = (t: string) => { setPage(0); setChosenTags(chosenTags.includes(t) ? chosenTags.filter((x) => x !== t) : [...chosenTags, t]); };
  const pages = Math.max(1, Math.ceil(total / PAGE));

  return (
    <div className="page chatbots" data-testid="chatbots">
      <div className="page-head">
        <h2>Chatbots</h2>
        <input className="narrow" aria-label="Search chatbots" placeholder="Search" value={keyword} onChange={(e) => { setPage(0); setKeyword(e.target.value); }} />
        <div className="spacer" />
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      {tags.length > 0 && (
        <div className="tag-filter" role="group" aria-label="Tags">
          {tags.map((t) => <button key={t} className={`ghost ${chosenTags.includes(t) ? 'on' : ''}`} aria-pressed={chosenTags.includes(t)} onClick={() => flip(t)}>{t}</button>)}
        </div>
      )}
      <table className="list" data-testid="chatbot-list">
        <thead><tr><th>Name</th><th>Command</th><th>Messages</th><th>Created</th><th>Enabled</th><th /></tr></thead>
        <tbody>
          {bots.map((b) => (
            <tr key={b.id} data-testid={`chatbot-${b.id}`}>
              <td><a className="name" href={`#/workflow/${b.workflowId}`}>{b.name || '(no name)'}</a></td>
              <td><code>{b.keyword}</code> <span className="muted small">{b.keywordMatch}</span></td>
              <td>{b.msgType}</td>
              <td className="muted small">{fmtTime(b.createAt)}</td>
              <td><label className="switch"><input type="checkbox" checked={b.enabled} onChange={() => toggle(b)} aria-label={`Enable ${b.name}`} /><span /></label></td>
              <td className="actions">
                <button className="ghost" onClick={() => pick(b.id, range)}>Figures</button>
                <button className="ghost danger" onClick={() => setConfirm(b)}>Delete</button>
              </td>
            </tr>
          ))}
          {loaded && bots.length === 0 && <tr><td colSpan={6} className="empty">{keyword || chosenTags.length ? 'No chatbot matches.' : 'No Telegram chatbots yet: save a workflow that starts with a Telegram command.'}</td></tr>}
        </tbody>
      </table>
      <div className="pager">
        <span className="muted">{total} chatbot{total === 1 ? '' : 's'}</span>
        <button disabled={page === 0} onClick={() => setPage(page - 1)}>Previous</button>
        <span>{page + 1} / {pages}</span>
        <button disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>Next</button>
      </div>
      <KeFuAccounts onError={setError} />
      <Figures chatbotId={chatbotId} range={range} pick={pick} />
      {confirm && <ConfirmDelete name={confirm.name} note="The chatbot goes with its workflow; this cannot be undone."
        onCancel={() => setConfirm(null)} onDelete={() => remove(confirm)} />}
    </div>
  );
}

function ConfirmDelete({ name, note, onCancel, onDelete }: { name: string; note: string; onCancel: () => void; onDelete: () => void }) {
  return (
    <div className="modal-back" onClick={onCancel}>
      <div className="card modal" onClick={(e) => e.stopPropagation()} role="dialog">
        <h3>Delete "{name}"?</h3>
        <p className="muted">{note}</p>
        <div className="row-end">
          <button onClick={onCancel}>Cancel</button>
          <button className="danger-solid" onClick={onDelete}>Delete</button>
        </div>
      </div>
    </div>
  );
}

// The customer-service accounts: deleting one deletes it at WeChat Work (and its workflow, when
// it has one).
function KeFuAccounts({ onError }: { onError: (m: string) => void }) {
  const [accounts, setAccounts] = useState<KeFuAccount[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [confirm, setConfirm] = useState<KeFuAccount | null>(null);
  const load = useCallback(async () => {
    try {
      const r = await call<{ total: number; list: KeFuAccount[] | null }>('/chatbot/weixin-kefu', { limit: 100, offset: 0 });
      setAccounts(r.list ?? []);
    } catch (e: any) {
      onError(e.message);
    }
    setLoaded(true);
  }, [onError]);
  useEffect(() => { load(); }, [load]);
  const remove = async (a: KeFuAccount) => {
    setConfirm(null);
    try {
      await call('/chatbot/delete', { workflowId: a.workflowId, botId: a.openKfId, bot: 'weixin-kefu' });
    } catch (e: any) {
      onError(e.message);
    }
    load();
  };
  return (
    <>
      <h3>WeChat Work customer-service accounts</h3>
      <table className="list" data-testid="kefu-list">
        <thead><tr><th>Name</th><th>Account</th><th>Workflow</th><th>Enabled</th><th /></tr></thead>
        <tbody>
          {accounts.map((a) => (
            <tr key={a.openKfId}>
              <td><span className="name">{a.name || '(no name)'}</span>{a.link && <div className="muted small"><a href={a.link} target="_blank" rel="noreferrer">contact link</a></div>}</td>
              <td><code>{a.openKfId}</code></td>
              <td>{a.workflowId > 0 ? <a href={`#/workflow/${a.workflowId}`}>{a.workflowName || `#${a.workflowId}`}</a> : <span className="muted">none</span>}</td>
              <td>{a.enabled ? 'yes' : 'no'}</td>
              <td className="actions"><button className="ghost danger" onClick={() => setConfirm(a)}>Delete</button></td>
            </tr>
          ))}
          {loaded && accounts.length === 0 && <tr><td colSpan={5} className="empty">No customer-service accounts.</td></tr>}
        </tbody>
      </table>
      {confirm && <ConfirmDelete name={confirm.name}
        note={`The account is deleted at WeChat Work${confirm.workflowId > 0 ? ', with its workflow' : ''}; this cannot be undone.`}
        onCancel={() => setConfirm(null)} onDelete={() => remove(confirm)} />}
    </>
  );
}

// The charts of one chatbot (0: the newest) over the chosen range.
function Figures({ chatbotId, range, pick }: { chatbotId: number; range: string; pick: (id: number, r: string) => void }) {
  const [options, setOptions] = useState<{ value: number; label: string }[]>([]);
  const [fresh, setFresh] = useState<Series | null>(null);
  const [active, setActive] = useState<Series | null>(null);
  const [received, setReceived] = useState<Series | null>(null);
  const [overview, setOverview] = useState<Overview | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    call<{ list: { value: number; label: string }[] | null }>('/chatbot/list')
      .then((r) => setOptions(r.list ?? [])).catch((e) => setError(e.message));
  }, []);
  useEffect(() => {
    let live = true;
    setFresh(null); setActive(null); setReceived(null); setOverview(null);
    const body = { chatbotId, dateRange: range };
    const fail = (e: Error) => live && setError(e.message);
    call<Series>('/chatbot/daily_new_users', body).then((s) => live && setFresh(s)).catch(fail);
    call<Series>('/chatbot/daily_active_users', body).then((s) => live && setActive(s)).catch(fail);
    call<Series>('/chatbot/daily_received_msg', body).then((s) => live && setReceived(s)).catch(fail);
    call<Overview>('/chatbot/bot_user_overview', body).then((o) => live && setOverview(o)).catch(fail);
    return () => { live = false; };
  }, [chatbotId, range]);

  const shownId = chatbotId || received?.chatbotId || 0;
  const chart = (title: string, unit: string, s: Series | null, testid: string) => (
    <section className="card box" data-testid={testid}>
      <div className="box-head"><h3>{title}</h3><span className="muted small">last {range} days</span></div>
      {s ? <BarChart series={chartOf(s)!} unit={unit} /> : <div className="muted small pad">Loading…</div>}
    </section>
  );
  return (
    <div className="chatbot-figures" data-testid="chatbot-figures">
      <div className="page-head">
        <h3>Figures</h3>
        <select className="narrow" aria-label="Chatbot" value={shownId} onChange={(e) => pick(Number(e.target.value), range)}>
          {!shownId && <option value={0}>No chatbot</option>}
          {options.map((o) => <option key={o.value} value={o.value}>{o.label || `#${o.value}`}</option>)}
        </select>
        <div className="segmented" role="group" aria-label="Days">
          {CHATBOT_RANGES.map((r) => <button key={r} className={r === range ? 'on' : ''} onClick={() => pick(chatbotId, r)}>{r} days</button>)}
        </div>
      </div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <div className="kpis">
        <Stat label="Users" value={overview?.totalUser ?? null} testid="stat-total-users" />
        <Stat label="Active users" value={overview?.activeUser ?? null} testid="stat-active-users" />
        <Stat label="New users" value={overview?.newUser ?? null} testid="stat-new-users" />
        <Stat label="Active users per day" value={overview?.avgDailyActiveUser ?? null} testid="stat-avg-active" />
        <Stat label="Messages received" value={received?.totalReceived ?? null} testid="stat-received" />
      </div>
      {chart('New users per day', 'new users', fresh, 'chart-new-users')}
      {chart('Active users per day', 'active users', active, 'chart-active-users')}
      {chart('Messages received per day', 'messages', received, 'chart-received')}
    </div>
  );
}
