// An API trigger's test data is its output as typed, while a call gives it the request the
// endpoint read: {"URL": {…}, "Header": {…}, "Body": <the JSON body, null unless POST>,
// "RemoteAddr": …, "MultipartForm": …}, output as a list of that one record. Test data of that
// shape takes the branches a call takes.

export interface CallOf { method?: string; path?: string }

// The request record of a call with the given body, as the endpoint writes it.
export function callRecord(body: unknown, call: CallOf = {}) {
  return {
    URL: { Scheme: '', Opaque: '', User: null, Host: '', Path: call.path ?? '', RawPath: '', OmitHost: false, ForceQuery: false, RawQuery: '', Fragment: '', RawFragment: '' },
    Header: { 'Content-Type': ['application/json'] },
    Body: body,
    RemoteAddr: '127.0.0.1:0',
    MultipartForm: null,
  };
}

const isBlank = (text: unknown) => text == null || (typeof text === 'string' && !text.trim());

// The test data a new API trigger starts with: a call without a body (a POST carries {}).
export const callText = (call: CallOf = {}) =>
  JSON.stringify(callRecord((call.method || 'POST').toUpperCase() === 'POST' ? {} : null, call), null, 2);

export const liveShape = (text: unknown): boolean => {
  try {
    const v = typeof text === 'string' ? JSON.parse(text) : text;
    return !!v && typeof v === 'object' && !Array.isArray(v) && 'Body' in v;
  } catch { return false; }
};

// What is typed taken as a call's body (empty test data: a call of the endpoint's method).
export function wrapAsCall(text: unknown, call: CallOf = {}): string {
  if (isBlank(text)) return callText(call);
  let body: unknown;
  try { body = typeof text === 'string' ? JSON.parse(text) : text; } catch { body = text; }
  return JSON.stringify(callRecord(body, call), null, 2);
}

export { isBlank as blankTestData };
