// The JSON API: {"response": value} or {"response": {"error": {code, message}}}.

export class ApiError extends Error {
  constructor(public code: string, message: string) {
    super(message);
  }
}

declare global {
  interface Window { g?: { baseURL?: string } }
}

// The API of the server that served the page; the configured address only when it is that
// same origin (it may add a path prefix).
export function apiBase(): string {
  const configured = window.g?.baseURL;
  if (!configured) return '';
  try {
    const u = new URL(configured, location.href);
    return u.origin === location.origin ? u.pathname.replace(/\/$/, '') : '';
  } catch {
    return '';
  }
}

let onSignedOut: (() => void) | null = null;
export const setSignedOutHandler = (f: () => void) => { onSignedOut = f; };

export async function call<T = any>(path: string, body?: unknown, method?: string): Promise<T> {
  const res = await fetch(apiBase() + '/v1' + path, {
    method: method ?? (body === undefined ? 'GET' : 'POST'),
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    credentials: 'same-origin',
  });
  const text = await res.text();
  let doc: any;
  try {
    doc = text ? JSON.parse(text) : { response: {} };
  } catch {
    throw new ApiError('http', `HTTP ${res.status}: ${text.slice(0, 200)}`);
  }
  const err = doc?.response?.error;
  if (err && typeof err.code === 'string') {
    if (err.code === 'loginVerificationError') onSignedOut?.();
    throw new ApiError(err.code, err.message ?? err.code);
  }
  return doc?.response as T;
}

export interface UserInfo { user: string; nickname: string; defaultPwd: boolean }
export interface WorkflowItem { id: number; name: string; desc: string; enabled: boolean; triggerApp: string; triggerToken: string; engine: string; createAt: string; updateAt: string }
export interface ExecutionItem { workflowId: number; uid: string; name: string; status: string; startAt: string; endAt: string; cost: string; executor: string; engine: string }

// A run's cost as the list gives it ("0(ms)", "2.000(s)") in plain words: "0 ms", "2 s".
export function fmtCost(cost: string | number | undefined): string {
  if (typeof cost === 'number') return cost >= 1000 ? `${+(cost / 1000).toFixed(3)} s` : `${cost} ms`;
  const m = /^\s*([\d.]+)\s*\((ms|s|m|h)\)\s*$/.exec(cost ?? '');
  return m ? `${+Number(m[1]).toFixed(3)} ${m[2] === 'm' ? 'min' : m[2]}` : cost ?? '';
}

export const fmtTime = (t: string) => (t ? t.replace('T', ' ').replace(/(\.\d+)?Z$/, '').replace(/([+-]\d\d:\d\d)$/, '') : '');

// A workflow read ahead when the pointer reaches its link, so that opening it does not wait for
// the network; kept for a few seconds only. Once it has arrived it is at hand without waiting,
// and the canvas is drawn in the task of the click.
type Ahead = { at: number; doc: Promise<any>; value?: any };
const ahead = new Map<number, Ahead>();
export function prefetchWorkflow(id: number) {
  const hit = ahead.get(id);
  if (hit && Date.now() - hit.at < 5000) return;
  const entry: Ahead = { at: Date.now(), doc: call('/workflow/get', { id }) };
  entry.doc.then((v) => { entry.value = v; }, () => ahead.delete(id));
  ahead.set(id, entry);
}
function takeAhead(id: number) {
  const hit = ahead.get(id);
  ahead.delete(id);
  return hit && Date.now() - hit.at < 5000 ? hit : undefined;
}
export function getWorkflow<T>(id: number): Promise<T> {
  return takeAhead(id)?.doc ?? call<T>('/workflow/get', { id });
}
// The workflow read ahead if it has arrived (and is taken), else undefined: read it with getWorkflow.
export function arrivedWorkflow<T>(id: number): T | undefined {
  const hit = ahead.get(id);
  return hit && hit.value !== undefined ? takeAhead(id)?.value : undefined;
}
