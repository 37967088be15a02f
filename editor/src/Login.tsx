import { useEffect, useState, type FormEvent } from 'react';
import { PasswordRules } from './passwordRules';
import { apiBase, call } from './api';

export function Login({ onSignedIn }: { onSignedIn: () => void }) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // GitHub is offered when the server has its client id and secret.
  const [github, setGithub] = useState(false);
  useEffect(() => {
    call<{ enabled: boolean }>('/auth/github/login/enabled').then((r) => setGithub(!!r?.enabled)).catch(() => setGithub(false));
  }, []);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await call('/user/login', { name, password });
      onSignedIn();
    } catch (err: any) {
      // The server takes calls with a session only from its public address.
      const at = window.g?.baseURL;
      setError(err.code === 'permissionDenied' && at && new URL(at, location.href).origin !== location.origin
        ? `${err.message}: open the editor at ${at}` : err.message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="center-card">
      <form className="card auth" onSubmit={submit}>
        <h1>Vireon</h1>
        <p className="muted">Sign in to your workflows</p>
        <label>User<input autoFocus name="name" value={name} onChange={(e) => setName(e.target.value)} autoComplete="username" /></label>
        <label>Password<input name="password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" /></label>
        {error && <div className="error-box" role="alert">{error}</div>}
        <button className="primary" disabled={busy || !name}>Sign in</button>
        {github && <a className="button github" href={apiBase() + '/v1/auth/github/login'} data-testid="github-sign-in">Sign in with GitHub</a>}
      </form>
    </div>
  );
}

// The account still has its initial password: a new one comes first. The server signs the
// session out after the change, so the editor signs in again with the new password.
export function PasswordChange({ user, onChanged }: { user: string; onChanged: () => void }) {
  const [oldPassword, setOld] = useState('');
  const [newPassword, setNew] = useState('');
  const [passwordAgain, setAgain] = useState('');
  const [error, setError] = useState('');
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError('');
    if (newPassword !== passwordAgain) return setError('The two new passwords differ');
    try {
      await call('/user/modify_password', { oldPassword, newPassword, passwordAgain });
      await call('/user/login', { name: user, password: newPassword });
      onChanged();
    } catch (err: any) {
      setError(err.message);
    }
  };
  return (
    <div className="center-card">
      <form className="card auth" onSubmit={submit}>
        <h1>Choose a password</h1>
        <p className="muted">{user} still has the initial password. Choose your own before you go on.</p>
        <label>Current password<input name="oldPassword" type="password" value={oldPassword} onChange={(e) => setOld(e.target.value)} autoComplete="current-password" /></label>
        <label>New password<input name="newPassword" type="password" value={newPassword} onChange={(e) => setNew(e.target.value)} autoComplete="new-password" /></label>
        <PasswordRules password={newPassword} />
        <label>New password again<input name="passwordAgain" type="password" value={passwordAgain} onChange={(e) => setAgain(e.target.value)} autoComplete="new-password" /></label>
        {error && <div className="error-box" role="alert">{error}</div>}
        <button className="primary" disabled={!oldPassword || !newPassword}>Change password</button>
      </form>
    </div>
  );
}
