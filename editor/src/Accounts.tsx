import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { PasswordRules } from './passwordRules';
import { call } from './api';

// The accounts: everybody's own password and GitHub login; the built-in administrator also lists,
// creates, disables, resets and deletes the others (the server refuses anyone else).

export const ADMIN = 'vireon';

interface Account { id: number; name: string; nickname: string; githubID: string; telegramID: string; dept: string; enabled: boolean; createAt: string; updateAt: string }
interface Page { total: number; list: Account[] | null }

export default function Accounts({ user, onSignedOut }: { user: string; onSignedOut: () => void }) {
  const admin = user === ADMIN;
  return (
    <div className="page" data-testid="accounts">
      <div className="page-head"><h2>Accounts</h2></div>
      <MyAccount user={user} onSignedOut={onSignedOut} />
      {admin ? <Administration /> : (<>
        <p className="notice info" data-testid="accounts-refused">Only the administrator ({ADMIN}) lists, creates and changes other accounts.</p>
        <Directory />
      </>)}
    </div>
  );
}

function MyAccount({ user, onSignedOut }: { user: string; onSignedOut: () => void }) {
  const [me, setMe] = useState<Account | null>(null);
  const [github, setGithub] = useState(false);
  const [form, setForm] = useState({ oldPassword: '', newPassword: '', passwordAgain: '' });
  const [error, setError] = useState('');
  useEffect(() => {
    // A user other than the administrator reads only their own record from the list.
    call<Page>('/user/list', { keyword: user, limit: 100 }).then((p) => setMe((p.list ?? []).find((a) => a.name === user) ?? null)).catch(() => {});
    call<{ enabled: boolean }>('/auth/github/login/enabled').then((r) => setGithub(!!r?.enabled)).catch(() => {});
  }, [user]);
  const change = async (e: FormEvent) => {
    e.preventDefault();
    setError('');
    try {
      await call('/user/modify_password', form);
      // The server ends the session with the change: sign in again with the new password.
      onSignedOut();
    } catch (err: any) { setError(err.message); }
  };
  return (
    <section className="card setting wide-setting" data-testid="my-account">
      <h3>Your account: {user}</h3>
      {github && (
        <p className="small" data-testid="github-login">GitHub: {me?.githubID
          ? <>signed in through GitHub as <b>{me.githubID.replace(/^gh_/, '')}</b></>
          : <span className="muted">not linked (signing in with GitHub makes an account of its own, "gh_" and the GitHub login)</span>}</p>
      )}
      <form onSubmit={change}>
        <label>Current password<input type="password" name="oldPassword" autoComplete="current-password" value={form.oldPassword} onChange={(e) => setForm({ ...form, oldPassword: e.target.value })} /></label>
        <label>New password<input type="password" name="myNewPassword" autoComplete="new-password" value={form.newPassword} onChange={(e) => setForm({ ...form, newPassword: e.target.value })} /></label>
        <PasswordRules password={form.newPassword} />
        <label>New password again<input type="password" name="myPasswordAgain" autoComplete="new-password" value={form.passwordAgain} onChange={(e) => setForm({ ...form, passwordAgain: e.target.value })} /></label>
        {error && <div className="field-error" data-testid="my-password-error">{error}</div>}
        <p className="muted small">5 to 128 characters with a digit, a lower-case and an upper-case letter and one of !@#~$%^&amp;*()+|_. You sign in again afterwards.</p>
        <button className="primary" disabled={!form.oldPassword || !form.newPassword}>Change my password</button>
      </form>
    </section>
  );
}

// Everyone finds the names of the others (for approvers and form members, say).
function Directory() {
  const [keyword, setKeyword] = useState('');
  const [found, setFound] = useState<Account[] | null>(null);
  useEffect(() => {
    if (!keyword.trim()) { setFound(null); return; }
    const t = setTimeout(() => call<Page>('/user/search', { keyword: keyword.trim() }).then((p) => setFound(p.list ?? []), () => setFound([])), 200);
    return () => clearTimeout(t);
  }, [keyword]);
  return (
    <section data-testid="directory">
      <div className="page-head"><h3>Find a user</h3>
        <input className="search" placeholder="Name or nickname" aria-label="Find a user" value={keyword} onChange={(e) => setKeyword(e.target.value)} /></div>
      {found && (
        <table className="list">
          <thead><tr><th>Name</th><th>Nickname</th><th>Department</th></tr></thead>
          <tbody>
            {found.map((a) => <tr key={a.id}><td className="name">{a.name}</td><td>{a.nickname}</td><td>{a.dept}</td></tr>)}
            {!found.length && <tr><td colSpan={3} className="empty">Nobody matches.</td></tr>}
          </tbody>
        </table>
      )}
    </section>
  );
}

function Administration() {
  const [keyword, setKeyword] = useState('');
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [reset, setReset] = useState<Account | null>(null);
  const [removing, setRemoving] = useState<Account | null>(null);
  const limit = 20;
  // The list holds the enabled accounts only: those disabled in this visit stay below it, so that
  // they can be enabled again.
  const [disabled, setDisabled] = useState<Account[]>([]);
  const load = useCallback(async () => {
    try {
      const p = await call<Page>('/user/list', { keyword, limit, offset });
      setPage(p);
      setError('');
    } catch (e: any) { setError(e.message); }
  }, [keyword, offset]);
  useEffect(() => { load(); }, [load]);
  const act = async (path: string, body: object) => {
    setError('');
    try { await call(path, body); } catch (e: any) { setError(e.message); }
    load();
  };
  const list = page?.list ?? [];
  return (
    <section data-testid="account-admin">
      <div className="page-head">
        <h3>All accounts</h3>
        <input className="search" placeholder="Search name or nickname" aria-label="Search accounts" value={keyword} onChange={(e) => { setKeyword(e.target.value); setOffset(0); }} />
        <div className="spacer" />
        <button className="primary" onClick={() => setCreating(true)}>New account</button>
      </div>
      {error && <div className="error-box" role="alert" data-testid="accounts-error">{error}</div>}
      <table className="list">
        <thead><tr><th>Name</th><th>Nickname</th><th>GitHub</th><th>Telegram</th><th>Enabled</th><th>Created</th><th /></tr></thead>
        <tbody>
          {list.map((a) => (
            <tr key={a.id} data-testid={`account-${a.name}`}>
              <td className="name">{a.name}</td><td>{a.nickname}</td><td>{a.githubID}</td><td>{a.telegramID}</td>
              <td>{a.name === ADMIN ? <span className="muted small">always</span> : (
                <label className="switch"><input type="checkbox" checked={a.enabled} aria-label={`Enable ${a.name}`} onChange={() => { setDisabled((d) => [...d.filter((x) => x.id !== a.id), { ...a, enabled: false }]); act('/user/enabled', { id: a.id }); }} /><span /></label>)}</td>
              <td className="muted small">{a.createAt}</td>
              <td className="actions">
                <button className="ghost" onClick={() => setReset(a)}>Reset password</button>
                {a.name !== ADMIN && <button className="ghost danger" onClick={() => setRemoving(a)} aria-label={`Delete ${a.name}`}>Delete</button>}
              </td>
            </tr>
          ))}
          {page && !list.length && <tr><td colSpan={7} className="empty">No account matches.</td></tr>}
        </tbody>
      </table>
      {page && page.total > limit && (
        <div className="pager"><span className="muted">{page.total} accounts</span>
          <button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - limit))}>Previous</button>
          <button disabled={offset + limit >= page.total} onClick={() => setOffset(offset + limit)}>Next</button></div>
      )}
      {disabled.length > 0 && (
        <div data-testid="disabled-accounts">
          <h4 className="muted small">Disabled in this visit (disabled accounts leave the list and cannot sign in)</h4>
          {disabled.map((a) => (
            <div key={a.id} className="page-head"><span className="name">{a.name}</span>
              <button className="small-btn" onClick={() => { setDisabled((d) => d.filter((x) => x.id !== a.id)); act('/user/enabled', { id: a.id }); }}>Enable {a.name}</button></div>
          ))}
        </div>
      )}
      {creating && <NewAccount onDone={() => { setCreating(false); load(); }} />}
      {reset && <ResetPassword account={reset} onDone={() => setReset(null)} />}
      {removing && (
        <div className="modal-back" onClick={() => setRemoving(null)}>
          <div className="card modal" role="dialog" onClick={(e) => e.stopPropagation()}>
            <h3>Delete {removing.name}?</h3>
            <p className="muted small">The account goes; its workflows and runs stay in the store.</p>
            <div className="row-end"><button onClick={() => setRemoving(null)}>Cancel</button>
              <button className="danger-solid" onClick={() => { const id = removing.id; setRemoving(null); act('/user/delete', { ids: [id] }); }}>Delete</button></div>
          </div>
        </div>
      )}
    </section>
  );
}

function NewAccount({ onDone }: { onDone: () => void }) {
  const [form, setForm] = useState({ username: '', telegramID: '', newPassword: '', passwordAgain: '' });
  const [error, setError] = useState<{ field: string; text: string } | null>(null);
  const save = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      await call('/user/create_account', form);
      onDone();
    } catch (err: any) {
      // The password rule's refusal goes under the password, a taken name under the name.
      const text: string = err.message;
      const field = /^password (length|need)/.test(text) || text === 'Password not equal' ? 'password' : /username/.test(text) ? 'username' : 'form';
      setError({ field, text });
    }
  };
  const note = (f: string) => error?.field === f && <div className="field-error" data-testid={`new-account-${f}-error`}>{error.text}</div>;
  return (
    <div className="modal-back" onClick={onDone}>
      <form className="card modal" role="dialog" data-testid="new-account" onClick={(e) => e.stopPropagation()} onSubmit={save}>
        <h3>New account</h3>
        <label>Name<input name="username" value={form.username} onChange={(e) => setForm({ ...form, username: e.target.value })} /></label>
        {note('username')}
        <label>Telegram id (optional)<input name="telegramID" value={form.telegramID} onChange={(e) => setForm({ ...form, telegramID: e.target.value })} /></label>
        <label>Password<input type="password" name="newPassword" autoComplete="new-password" value={form.newPassword} onChange={(e) => setForm({ ...form, newPassword: e.target.value })} /></label>
        <PasswordRules password={form.newPassword} />
        <label>Password again<input type="password" name="passwordAgain" autoComplete="new-password" value={form.passwordAgain} onChange={(e) => setForm({ ...form, passwordAgain: e.target.value })} /></label>
        {note('password')}
        {note('form')}
        <div className="row-end"><button type="button" onClick={onDone}>Cancel</button><button className="primary" disabled={!form.username}>Create</button></div>
      </form>
    </div>
  );
}

function ResetPassword({ account, onDone }: { account: Account; onDone: () => void }) {
  const [password, setPassword] = useState('');
  const [telegramID, setTelegramID] = useState(account.telegramID ?? '');
  const [error, setError] = useState('');
  const save = async (e: FormEvent) => {
    e.preventDefault();
    setError('');
    try {
      await call('/user/modify_user_password', { username: account.name, newPassword: password, telegramID });
      onDone();
    } catch (err: any) { setError(err.message); }
  };
  return (
    <div className="modal-back" onClick={onDone}>
      <form className="card modal" role="dialog" data-testid="reset-password" onClick={(e) => e.stopPropagation()} onSubmit={save}>
        <h3>New password for {account.name}</h3>
        <label>Password<input type="password" name="resetPassword" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} /></label>
        <PasswordRules password={password} />
        {error && <div className="field-error" data-testid="reset-password-error">{error}</div>}
        <label>Telegram id<input name="resetTelegram" value={telegramID} onChange={(e) => setTelegramID(e.target.value)} /></label>
        <div className="row-end"><button type="button" onClick={onDone}>Cancel</button><button className="primary" disabled={!password}>Set password</button></div>
      </form>
    </div>
  );
}
