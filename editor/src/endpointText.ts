// The published endpoints' addresses and example calls, shared by the endpoints page and the
// trigger node's form.

export interface ApiCheck { verification: string; headerUser?: string }

export const apiPath = (user: string, module: string, fn: string) => `/v1/api/${user}/${module}/${fn}`;

// The asynchronous webhook takes the published path as one percent-encoded segment and serves
// POST endpoints only.
export const webhookPath = (path: string) => `/v1/webhook/async-api/${encodeURIComponent(path)}`;

const quote = (s: string) => `'${s.replace(/'/g, `'\\''`)}'`;

function checkHeaders(check: ApiCheck): string[] {
  if (check.verification === 'Token') return ['-H ' + quote('Token: <token>')];
  if (check.verification === 'Password') return ['-H ' + quote(`User: ${check.headerUser || '<user>'}`), '-H ' + quote('Password: <password>')];
  return [];
}

// A call of the endpoint itself: answered with the output (sync) or the run's uid (async).
export function curlApi(method: string, url: string, check: ApiCheck): string {
  const m = (method || 'POST').toUpperCase();
  const parts = ['curl', '-X', m, quote(url), ...checkHeaders(check)];
  if (m !== 'GET') parts.push('-H ' + quote('Content-Type: application/json'), '-d ' + quote('{"key":"value"}'));
  return parts.join(' ');
}

// The webhook of a POST endpoint: the raw body becomes the run's trigger data; answered with
// {"Uid": ...} at once. It checks the caller as the endpoint itself does.
export function curlWebhook(host: string, path: string, check?: ApiCheck): string {
  return ['curl', '-X', 'POST', quote(host + webhookPath(path)), ...(check ? checkHeaders(check) : []), '-H ' + quote('Content-Type: application/json'), '-d ' + quote('{"key":"value"}')].join(' ');
}
