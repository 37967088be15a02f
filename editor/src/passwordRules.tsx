// The server's password rules, all shown at once beside a new password, each marked as the
// typed one meets it (the server checks them again, in this order).

export const PASSWORD_SYMBOLS = '!@#~$%^&*()+|_';

export const PASSWORD_RULES: { text: string; holds: (p: string) => boolean }[] = [
  // The server counts bytes of UTF-8.
  { text: '5 to 128 characters', holds: (p) => { const n = new TextEncoder().encode(p).length; return n >= 5 && n <= 128; } },
  { text: 'a digit', holds: (p) => /[0-9]/.test(p) },
  { text: 'a lower-case letter a-z', holds: (p) => /[a-z]/.test(p) },
  { text: 'an upper-case letter A-Z', holds: (p) => /[A-Z]/.test(p) },
  { text: `one of the symbols ${PASSWORD_SYMBOLS} (a hyphen or a dot does not count)`, holds: (p) => [...p].some((c) => PASSWORD_SYMBOLS.includes(c)) },
];

export function PasswordRules({ password }: { password: string }) {
  return (
    <ul className="password-rules" data-testid="password-rules">
      {PASSWORD_RULES.map((r) => {
        const ok = r.holds(password);
        return <li key={r.text} className={ok ? 'ok' : ''} data-ok={ok}>{ok ? '✓' : '·'} {r.text}</li>;
      })}
    </ul>
  );
}
