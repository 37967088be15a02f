// The editor's catalogue of node templates: what the palette offers and what the node panel's
// forms are made of. No endpoint serves this; each node family adds its own templates here.

export type ParamType =
  | 'text' | 'textarea' | 'number' | 'bool' | 'select' | 'code' | 'json' | 'conditions' | 'list' | 'nodes';

export interface Param {
  key: string;
  type: ParamType;
  label: string;
  default: unknown;
  choices?: { value: string; label: string }[];
  language?: string; // for "code"
  hint?: string;
}

export interface Template {
  template: string;
  family: string;
  label: string;
  desc: string;
  params: Param[];
  trigger?: boolean;       // starts a workflow
  errorTrigger?: boolean;
  branches?: string[];     // labelled successors written into parameters
  fansOut?: boolean;       // may have more than one successor
  standardOnly?: boolean;  // refused on the "fast" engine
}

export const FAMILIES = ['Triggers', 'Conditions', 'Flow', 'Loops', 'Waits', 'Data and exits'] as const;

const choice = (...vs: string[]) => vs.map((v) => ({ value: v, label: v }));

const conditionParams: Param[] = [
  { key: 'condition_list', type: 'conditions', label: 'Conditions', default: [] },
  { key: 'relation', type: 'select', label: 'Relation', default: 'and',
    choices: [{ value: 'and', label: 'all must hold (and)' }, { value: 'or', label: 'any may hold (or)' }] },
];

const apiParams = (withWhitelist: boolean): Param[] => [
  { key: 'module', type: 'text', label: 'Module', default: '', hint: 'path part: /v1/api/<user>/<module>/<function>' },
  { key: 'function', type: 'text', label: 'Function', default: '' },
  { key: 'method', type: 'select', label: 'Method', default: 'POST', choices: choice('GET', 'POST', 'PUT', 'DELETE') },
  { key: 'login_verification', type: 'select', label: 'Caller check', default: 'None', choices: choice('None', 'Token', 'Password') },
  { key: 'header_token', type: 'text', label: 'Header token', default: '' },
  { key: 'header_user', type: 'text', label: 'Header user', default: '' },
  { key: 'header_password', type: 'text', label: 'Header password', default: '' },
  ...(withWhitelist ? [{ key: 'whitelist_ips', type: 'text' as const, label: 'Allowed IPs', default: '', hint: 'comma separated; empty: any' }] : []),
  { key: 'debug_data', type: 'json', label: 'Test data', default: '', hint: 'the output of this node in a test run' },
];

export const TEMPLATES: Template[] = [
  // Triggers
  { template: 'start-trigger', family: 'Triggers', label: 'Manual start', desc: 'Starts when you test or run the workflow', params: [], trigger: true },
  { template: 'sync-api', family: 'Triggers', label: 'Sync API', desc: 'A published API answered with the workflow output', params: apiParams(true), trigger: true },
  { template: 'async-api', family: 'Triggers', label: 'Async API', desc: 'A published API answered at once with the run id', params: apiParams(false), trigger: true },
  { template: 'error-trigger', family: 'Triggers', label: 'On error', desc: 'Starts when a node of this workflow fails', params: [], errorTrigger: true },
  { template: 'form-trigger', family: 'Triggers', label: 'Form submitted', desc: 'Starts when a form is submitted', params: [], trigger: true, standardOnly: true },
  { template: 'voice-assistant', family: 'Triggers', label: 'Voice command', desc: 'Starts on a voice-assistant command', trigger: true,
    params: [
      { key: 'pattern', type: 'text', label: 'Pattern', default: '' },
      { key: 'cmd', type: 'text', label: 'Command', default: '' },
    ] },
  { template: 'weixin-official-account-trigger', family: 'Triggers', label: 'Official Account', desc: 'Starts on an Official Account message', params: [], trigger: true },
  // Daemon and socket triggers
  { template: 'daemon', family: 'Triggers', label: 'Daemon', desc: 'Keeps processes of your script running while its run lasts', trigger: true,
    params: [
      { key: 'language', type: 'select', label: 'Language', default: 'python3',
        choices: [{ value: 'python2', label: 'python2' }, { value: 'python3', label: 'python3' }, { value: 'php', label: 'php' }, { value: 'nodejs', label: 'javascript' }] },
      { key: 'code', type: 'code', language: 'python', label: 'Script', default: '' },
      { key: 'type', type: 'select', label: 'Parameters as', default: 'cmd', choices: [{ value: 'cmd', label: 'arguments' }, { value: 'file', label: 'files' }] },
      { key: 'params', type: 'list', label: 'Parameters', default: [] },
      { key: 'process_count', type: 'number', label: 'Processes', default: 1 },
      { key: 'fail_try_count', type: 'number', label: 'Restarts', default: -1, hint: '-1: none; 0: always; n: until this run has more than n failures' },
    ] },
  { template: 'socket', family: 'Triggers', label: 'Socket', desc: 'Starts on TCP connections and data or UDP datagrams', trigger: true,
    params: [
      { key: 'type', type: 'select', label: 'Protocol', default: 'udp', choices: choice('udp', 'tcp') },
      { key: 'events', type: 'list', label: 'Events', default: ['Data'], hint: 'Connect, Data, Close (UDP: Data only)' },
      { key: 'host', type: 'text', label: 'Host', default: '0.0.0.0' },
      { key: 'port', type: 'text', label: 'Port', default: '9999' },
      { key: 'debug_data', type: 'json', label: 'Test data', default: '', hint: 'the output of this node in a test run' },
    ] },
  // Conditions
  { template: 'IF', family: 'Conditions', label: 'If', desc: 'Takes the true or false branch by typed conditions', params: conditionParams, branches: ['true', 'false'], fansOut: true },
  { template: 'condition', family: 'Conditions', label: 'Lua condition', desc: 'Takes the true or false branch by a Lua expression', branches: ['true', 'false'], fansOut: true,
    params: [{ key: 'expr', type: 'code', language: 'lua', label: 'Expression', default: '', hint: 'e.g. {{start.output.n}} > 3' }] },
  { template: 'break', family: 'Loops', label: 'Break', desc: 'Outputs whether the conditions hold', params: conditionParams },
  { template: 'continue', family: 'Loops', label: 'Continue', desc: 'Outputs whether the conditions hold', params: conditionParams },
  // Flow
  { template: 'parallel', family: 'Flow', label: 'Parallel', desc: 'Runs every successor as its own branch', params: [], fansOut: true },
  { template: 'event-gateway', family: 'Flow', label: 'Event gateway', desc: 'The first branch to finish wins; the others are cancelled', params: [], fansOut: true, standardOnly: true },
  { template: 'aggregation-condition', family: 'Flow', label: 'Join', desc: 'Waits for all, any or listed predecessors',
    params: [
      { key: 'relation', type: 'select', label: 'Wait for', default: 'all',
        choices: [{ value: 'all', label: 'all predecessors' }, { value: 'any', label: 'any predecessor' }, { value: 'list', label: 'the listed nodes' }] },
      { key: 'prev_instid_list', type: 'nodes', label: 'Listed nodes', default: [] },
    ] },
  { template: 'do-nothing', family: 'Flow', label: 'Do nothing', desc: 'Passes control on', params: [] },
  // Loops
  { template: 'for-loop', family: 'Loops', label: 'For loop', desc: 'Repeats the loop body a number of times',
    params: [{ key: 'loop', type: 'number', label: 'Times', default: 1 }] },
  { template: 'end-for-loop', family: 'Loops', label: 'End of loop', desc: 'Marks the end of a loop body', params: [] },
  // Waits
  { template: 'interval', family: 'Waits', label: 'Delay', desc: 'Waits a number of seconds before running', standardOnly: true,
    params: [{ key: 'interval', type: 'number', label: 'Seconds', default: 60 }] },
  { template: 'callback', family: 'Waits', label: 'Wait for callback', desc: 'Waits for a call to the URL it hands out', params: [], standardOnly: true },
  { template: 'form-task', family: 'Waits', label: 'Wait for form', desc: 'Waits for a form to be submitted', standardOnly: true,
    params: [{ key: 'members', type: 'list', label: 'Members', default: ['*'], hint: '"*" lets anybody submit' }] },
  { template: 'workflow-execute', family: 'Waits', label: 'Run workflow', desc: 'Starts another workflow, and may wait for it', standardOnly: true,
    params: [
      { key: 'child_workflow_id', type: 'number', label: 'Workflow id', default: 0 },
      { key: 'operation', type: 'select', label: 'Mode', default: 'sync', choices: [{ value: 'sync', label: 'wait for it' }, { value: 'async', label: 'do not wait' }] },
      { key: 'data', type: 'json', label: 'Trigger data', default: '' },
    ] },
  // Data and exits
  { template: 'local-variable', family: 'Data and exits', label: 'Variable', desc: 'Reads or sets a workflow variable for this run', standardOnly: true,
    params: [
      { key: 'operation', type: 'select', label: 'Operation', default: 'get', choices: [{ value: 'get', label: 'read' }, { value: 'set', label: 'set' }] },
      { key: 'key', type: 'text', label: 'Variable', default: '' },
      { key: 'value', type: 'text', label: 'Value', default: '' },
    ] },
  { template: 'workflow-output', family: 'Data and exits', label: 'Workflow output', desc: "Sets the run's output (a sync API answers it)",
    params: [{ key: 'workflow_output', type: 'json', label: 'Output', default: '' }] },
  { template: 'de-duplicate', family: 'Data and exits', label: 'De-duplicate', desc: 'Ends the branch for data seen before',
    params: [{ key: 'data', type: 'text', label: 'Data', default: '' }] },
  { template: 'throw-exception', family: 'Data and exits', label: 'Throw error', desc: 'Fails with your error',
    params: [
      { key: 'name', type: 'text', label: 'Name', default: '' },
      { key: 'content', type: 'textarea', label: 'Content', default: '' },
    ] },
  { template: 'stop', family: 'Data and exits', label: 'Stop', desc: 'Ends the run', params: [] },
];

const byName = new Map(TEMPLATES.map((t) => [t.template, t]));
export const findTemplate = (name: string): Template | undefined => byName.get(name);

// Templates of the server's vocabulary that this editor has no form for yet: they open with a
// plain JSON form of their parameters and keep everything they hold.
export const OTHER_TRIGGERS = ['crontab', 'rss-trigger', 'redis-trigger', 'telegram-bot-trigger',
  'weixin-kefu-trigger', 'email-trigger', 'rpa-cmd-trigger'];
export const OTHER_TEMPLATES = [...OTHER_TRIGGERS, 'script-task', 'multi-script-task', 'python-script', 'php-script',
  'shell-script', 'javascript-script', 'lua-function', 'go-plugin', 'api-request', 'html-extract', 'read-rss-feed',
  'webpage-screenshot', 'json-to-echarts', 'email-approval', 'ssh-client', 'voice-playback', 'write-file', 'mysql',
  'database', 'knowledge-retrieval', 'kimi', 'ollama', 'upload-file-to-dropbox', 'ars-create-async-recognition-task',
  'approval', 'send-telegram-message', 'forward-telegram-message', 'upload-local-file-to-telegram',
  'download-telegram-file-to-local', 'receive-inline-keyboard-event', 'send-weixin-kefu-message',
  'send-weixin-work-bot-message'];
const otherBranches: Record<string, string[]> = { approval: ['true', 'false', 'timeout_branch'], 'email-approval': ['true', 'false', 'terminate'] };

export const BRANCH_KEYS = ['true', 'false', 'timeout_branch', 'terminate', 'exception_branch'];
const FANS_OUT = new Set(['parallel', 'IF', 'condition', 'event-gateway', 'approval']);
const STANDARD_ONLY = new Set(['interval', 'approval', 'callback', 'event-gateway', 'workflow-execute', 'local-variable', 'form-task', 'form-trigger']);

export const isKnown = (t: string) => byName.has(t) || OTHER_TEMPLATES.includes(t);
export const isTrigger = (t: string) => !!byName.get(t)?.trigger || OTHER_TRIGGERS.includes(t);
export const fansOut = (t: string) => FANS_OUT.has(t);
export const standardOnly = (t: string) => STANDARD_ONLY.has(t);
export const branchesOf = (t: string): string[] => byName.get(t)?.branches ?? otherBranches[t] ?? [];
// Templates without an entry read as words: "send-telegram-message" is "Send telegram message".
export const labelOf = (t: string) => byName.get(t)?.label ?? (t.charAt(0).toUpperCase() + t.slice(1)).replace(/-/g, ' ');
export const familyOf = (t: string) => byName.get(t)?.family ?? (OTHER_TRIGGERS.includes(t) ? 'Triggers' : 'Other');

// The parameters a new node of the template starts with. "condition" needs its branch keys too:
// its node refuses a parameter map other than expr/true/false.
export function defaultParameters(t: string): Record<string, unknown> {
  const tpl = byName.get(t);
  const out: Record<string, unknown> = {};
  for (const p of tpl?.params ?? []) out[p.key] = structuredClone(p.default);
  for (const b of tpl?.branches ?? []) out[b] = '';
  return out;
}

export const CONDITION_TYPES: Record<string, string[]> = {
  Number: ['gt', 'gte', 'lt', 'lte', 'number_equal', 'number_not_equal'],
  Boolean: ['true', 'false'],
  String: ['contain', 'not_contain', 'start_with', 'not_start_with', 'end_with', 'not_end_with', 'equal', 'not_equal', 'regex'],
  'Date&Time': ['2006-01-02 15:04:05#after', '2006-01-02 15:04:05#before', 'unix_timestamp_after', 'unix_timestamp_before'],
};
