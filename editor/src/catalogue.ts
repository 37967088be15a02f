// The editor's catalogue of node templates: what the palette offers and what the node panel's
// forms are made of. No endpoint serves this; each node family adds its own templates here.

import { callText } from './apiTestData';

export type ParamType =
  | 'text' | 'textarea' | 'number' | 'bool' | 'select' | 'code' | 'json' | 'conditions' | 'list' | 'nodes'
  | 'options'     // a chat command's typed options: rows of short name, type, default, description
  | 'credential'; // the id of one of the user's credentials of `kind`

export interface Param {
  key: string;
  type: ParamType;
  label: string;
  default: unknown;
  choices?: { value: string; label: string }[];
  language?: string; // for "code"
  languageFrom?: string; // for "code": the parameter whose value names the script language
  hint?: string;
  kind?: string;  // for "credential": the credential kind the node takes
  none?: { value: number; label: string }; // for "credential": the value that names none of them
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

export const FAMILIES = ['Triggers', 'Conditions', 'Flow', 'Loops', 'Waits', 'Data and exits', 'Scripts', 'Web', 'AI', 'Messaging'] as const;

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
  // A new trigger's test data is a call's request, the shape its output has when called.
  { key: 'debug_data', type: 'json', label: 'Test data', default: callText(), hint: 'the request a test run gives this node, as a call would' },
];

// The cron trigger, the script nodes and the web nodes.
const CLOUD_RUNTIMES = ['Python3.7', 'Python3.9', 'Nodejs14.18', 'Nodejs16.13', 'Nodejs18.15', 'Php7.4', 'Php8.0', 'Go1', 'Java11(Kona JDK)'];
const LOCAL_LANGUAGES = [{ value: 'python3', label: 'Python 3' }, { value: 'php', label: 'PHP' }, { value: 'shell', label: 'Shell (sh)' },
  { value: 'javascript', label: 'JavaScript (node.js)' }, { value: 'javascript_vm', label: 'JavaScript (embedded)' },
  { value: 'lua_vm', label: 'Lua (embedded)' }, { value: 'go_vm', label: 'Go (interpreted)' }, { value: 'go', label: 'Go (go run)' }];
// The Monaco language of a script language name (the nodes' own and the cloud runtimes').
export function codeLanguage(name: string): string {
  const n = name.toLowerCase();
  if (n.startsWith('python')) return 'python';
  if (n.startsWith('php')) return 'php';
  if (n.startsWith('node') || n.startsWith('javascript')) return 'javascript';
  if (n === 'shell') return 'shell';
  if (n.startsWith('go')) return 'go';
  if (n.startsWith('lua')) return 'lua';
  return 'plaintext';
}
const scriptArgs = (paramHint: string): Param[] => [
  { key: 'type', type: 'select', label: 'Parameters as', default: 'cmd',
    choices: [{ value: 'cmd', label: 'arguments (cmd)' }, { value: 'file', label: 'files, one per parameter (file)' }], hint: paramHint },
  { key: 'params', type: 'list', label: 'Parameters', default: [], hint: 'comma separated, in order' },
  { key: 'timeout', type: 'number', label: 'Time limit (seconds)', default: 60, hint: '0.1 or less: 60' },
];
const snippetParams: Param[] = [
  { key: 'snippet', type: 'text', label: 'Snippet', default: '', hint: 'path of a stored snippet' },
  { key: 'snippet_operation', type: 'select', label: 'Snippet use', default: '',
    choices: [{ value: '', label: 'run the code above' }, { value: 'reference', label: 'run the snippet file (reference)' }] },
];
const scriptNode = (template: string, label: string, language: string, paramHint: string): Template => ({
  template, family: 'Scripts', label, desc: `Runs ${label.replace(/ script$/, '')} code; its printed JSON is the output`,
  params: [{ key: 'code', type: 'code', language, label: 'Code', default: '' }, ...snippetParams, ...scriptArgs(paramHint)],
});
const CRON_SCRIPT_WEB: Template[] = [
  { template: 'crontab', family: 'Triggers', label: 'Schedule', desc: 'Starts on a timetable (cron expression)', trigger: true,
    params: [
      { key: 'expr', type: 'text', label: 'Cron expression', default: '*/5 * * * *', hint: 'minute hour monthday month weekday, or a seconds field first' },
      { key: 'allow_repeated', type: 'bool', label: 'Start while the last run is still busy', default: true },
    ] },
  scriptNode('python-script', 'Python script', 'python', ''),
  scriptNode('php-script', 'PHP script', 'php', ''),
  scriptNode('shell-script', 'Shell script', 'shell', 'sh always gets them as arguments'),
  { template: 'script-task', family: 'Scripts', label: 'Script', desc: 'Runs code in the language you choose, here or as a cloud function',
    params: [
      { key: 'language', type: 'select', label: 'Language', default: 'python3',
        choices: [...LOCAL_LANGUAGES, ...CLOUD_RUNTIMES.map((r) => ({ value: r, label: `${r} (cloud function)` }))] },
      { key: 'code', type: 'code', languageFrom: 'language', label: 'Code', default: '' }, ...snippetParams, ...scriptArgs(''),
    ] },
  { template: 'multi-script-task', family: 'Scripts', label: 'Snippets', desc: 'Runs stored snippets of one language, in turn or all at once',
    params: [
      { key: 'language', type: 'select', label: 'Language', default: 'python3', choices: LOCAL_LANGUAGES },
      { key: 'run_mode', type: 'select', label: 'Order', default: 'sequence',
        choices: [{ value: 'sequence', label: 'one after the other' }, { value: 'parallel', label: 'all at once' }] },
      { key: 'snippet_list', type: 'list', label: 'Snippets', default: [], hint: 'paths, comma separated' },
      ...scriptArgs(''),
    ] },
  { template: 'api-request', family: 'Web', label: 'HTTP request', desc: 'Sends a request; the status, headers and body are the output',
    params: [
      { key: 'method', type: 'select', label: 'Method', default: 'GET', choices: choice('GET', 'POST', 'PUT', 'DELETE', 'HEAD', 'PATCH') },
      { key: 'url', type: 'text', label: 'URL', default: '' },
      { key: 'query_parameters', type: 'json', label: 'Query parameters', default: '', hint: 'a JSON object; a list value repeats the name with []' },
      { key: 'headers', type: 'json', label: 'Headers', default: '', hint: 'a JSON object of texts' },
      { key: 'cookie', type: 'text', label: 'Cookies', default: '', hint: 'name=value; name=value' },
      { key: 'body', type: 'textarea', label: 'Body', default: '' },
      { key: 'timeout', type: 'number', label: 'Time limit (seconds)', default: 10, hint: '0.1 or less: 10' },
    ] },
  { template: 'html-extract', family: 'Web', label: 'Extract from page', desc: 'Fetches a page and turns it into rows by CSS or XPath rules',
    params: [
      { key: 'url', type: 'text', label: 'Page URL', default: '' },
      { key: 'type', type: 'select', label: 'Type', default: 'html', choices: choice('html', 'json', 'xml') },
      { key: 'extract', type: 'json', label: 'Rules', default: '{}',
        hint: '{"title": {"css": "h2", "value": "string(.)"}, "link": {"xpath": "//h2/a", "value": "@href"}}; value: @attribute, node(), ., string(.) or a constant' },
    ] },
  { template: 'webpage-screenshot', family: 'Web', label: 'Page screenshot', desc: "Takes a picture of a whole page; its file name is the output",
    params: [
      { key: 'url', type: 'text', label: 'Page URL', default: '' },
      { key: 'emulate', type: 'text', label: 'Emulate', default: '', hint: 'kept; the picture is always taken at the same size' },
    ] },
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
  ...CRON_SCRIPT_WEB,
  // Chart
  { template: 'json-to-echarts', family: 'Web', label: 'Chart', desc: 'Renders an ECharts option into a chart file for later nodes',
    params: [
      { key: 'json', type: 'json', label: 'ECharts option', default: '', hint: 'optional "width" and "height" in pixels (800 by 600)' },
      { key: 'format', type: 'select', label: 'Format', default: 'png', choices: choice('png', 'svg', 'pdf') },
    ] },
  // Scripts: JavaScript, Lua and Go plug-ins
  { template: 'javascript-script', family: 'Scripts', label: 'JavaScript', desc: 'Runs JavaScript with node.js, or main_handler in the embedded interpreter',
    params: [
      { key: 'language', type: 'select', label: 'Runs in', default: 'javascript',
        choices: [{ value: 'javascript', label: 'node.js (javascript)' }, { value: 'javascript_vm', label: 'embedded interpreter (javascript_vm)' }] },
      { key: 'code', type: 'code', language: 'javascript', label: 'Code', default: 'function main_handler(args) {\n  return {greeting: "hello " + args.argv0};\n}\n',
        hint: 'javascript_vm calls main_handler(args) with args.argv0, argv1, ...; node.js prints its output' },
      { key: 'snippet', type: 'text', label: 'Snippet file', default: '' },
      { key: 'snippet_operation', type: 'select', label: 'Snippet use', default: '', choices: [{ value: '', label: 'run the code' }, { value: 'reference', label: 'run the snippet file (reference)' }] },
      { key: 'type', type: 'select', label: 'Parameters as', default: 'cmd', choices: [{ value: 'cmd', label: 'arguments (cmd)' }, { value: 'file', label: 'files (file)' }] },
      { key: 'params', type: 'list', label: 'Parameters', default: [] },
      { key: 'timeout', type: 'number', label: 'Time limit (s)', default: 60 },
    ] },
  { template: 'lua-function', family: 'Scripts', label: 'Lua function', desc: 'Calls main_handler of your Lua code in the embedded interpreter',
    params: [
      { key: 'code', type: 'code', language: 'lua', label: 'Code', default: 'function main_handler(args)\n  return {greeting = "hello " .. (args.argv0 or "")}\nend\n',
        hint: 'a table is answered as JSON; args.argv0, argv1, ... hold the parameters' },
      { key: 'snippet', type: 'text', label: 'Snippet file', default: '' },
      { key: 'snippet_operation', type: 'select', label: 'Snippet use', default: '', choices: [{ value: '', label: 'run the code' }, { value: 'reference', label: 'run the snippet file (reference)' }] },
      { key: 'params', type: 'list', label: 'Parameters', default: [] },
      { key: 'timeout', type: 'number', label: 'Time limit (s)', default: 60, hint: '1 to 28800' },
    ] },
  { template: 'go-plugin', family: 'Scripts', label: 'Go plug-in', desc: 'Calls Run of your Go code, built once per version when the workflow is saved',
    params: [
      { key: 'code', type: 'code', language: 'go', label: 'Code',
        default: 'package main\n\nimport "strings"\n\nfunc Run(args []string) (string, error) {\n\treturn strings.Join(args, ","), nil\n}\n',
        hint: 'package main with func Run(args []string) (string, error)' },
      { key: 'params', type: 'list', label: 'Parameters', default: [] },
    ] },
  // Redis lists and feeds
  { template: 'redis-trigger', family: 'Triggers', label: 'Redis list', desc: 'Starts for every element pushed onto a list of your Redis server', trigger: true,
    params: [
      { key: 'cred', type: 'credential', kind: 'redis-auth', label: 'Credential', default: -1, none: { value: -1, label: 'the shared one' } },
      { key: 'method', type: 'select', label: 'Producer pushes with', default: 'lpush', choices: choice('lpush', 'rpush') },
      { key: 'select', type: 'number', label: 'Database', default: 0 },
      { key: 'key', type: 'text', label: 'List key', default: '' },
      { key: 'debug_data', type: 'json', label: 'Test data', default: '', hint: 'the output of this node in a test run' },
    ] },
  { template: 'telegram-bot-trigger', family: 'Triggers', label: 'Telegram command', desc: 'Starts when an allowed user sends your Telegram bot the command', trigger: true,
    params: [
      { key: 'cred', type: 'credential', kind: 'telegram', label: 'Credential', default: -1, none: { value: -1, label: 'your default one' } },
      { key: 'command', type: 'text', label: 'Command', default: '/start', hint: 'the first word of the message, e.g. /report' },
      { key: 'cmd_parameters', type: 'options', label: 'Options', default: [], hint: 'typed after the command: -d 7 -v' },
      { key: 'targets', type: 'list', label: 'Allowed users', default: [], hint: 'user names with a Telegram id; empty: everyone' },
      { key: 'msg_type', type: 'select', label: 'Messages', default: 'text', choices: choice('text') },
      { key: 'event_type', type: 'text', label: 'Event type', default: '' },
      { key: 'keyword_match', type: 'select', label: 'Command match', default: 'exact', choices: choice('exact') },
      { key: 'debug_data', type: 'json', label: 'Test update', default: '', hint: 'a Telegram update used in a test run' },
    ] },
  { template: 'weixin-kefu-trigger', family: 'Triggers', label: 'WeChat Work customer service', desc: 'Starts for each message a customer sends your WeChat Work customer-service account; the message is the output', trigger: true,
    params: [
      { key: 'cred', type: 'credential', kind: 'weixin-work', label: 'Credential', default: 0, none: { value: 0, label: 'your default one' } },
      { key: 'open_kfid', type: 'text', label: 'Account id (open_kfid)', default: '', hint: 'one of your accounts; empty with "Create account"' },
      { key: 'create_new_open_kfid', type: 'bool', label: 'Create account', default: false, hint: 'create (or, saved again, rename) the account from the name and avatar' },
      { key: 'open_kf_name', type: 'text', label: 'Account name', default: '' },
      { key: 'open_kf_avatar', type: 'text', label: 'Account avatar', default: '', hint: 'an uploaded image: its file id or download link' },
      { key: 'msg_type', type: 'list', label: 'Messages', default: ['text'], hint: '"text", or "event/<event type>"; images, voice and files always pass' },
      { key: 'debug_data', type: 'json', label: 'Test message', default: '', hint: 'a customer-service message used in a test run' },
    ] },
  { template: 'rss-trigger', family: 'Triggers', label: 'New feed items', desc: 'Starts on a timetable with the new items of RSS, Atom or JSON feeds', trigger: true,
    params: [
      { key: 'feeds', type: 'textarea', label: 'Feeds', default: '', hint: 'addresses separated by blanks, lines, ";" or ","; or one feed document' },
      { key: 'opml', type: 'textarea', label: 'OPML list', default: '', hint: 'the feeds inside its categories are read too' },
      { key: 'expr', type: 'text', label: 'Timetable', default: '0 */30 * * * *', hint: 'cron with seconds' },
      { key: 'only_today', type: 'bool', label: "Only today's items", default: false },
    ] },
  { template: 'read-rss-feed', family: 'Web', label: 'Read feed', desc: 'Reads an RSS, Atom or JSON feed into one record',
    params: [{ key: 'feed', type: 'textarea', label: 'Feed', default: '', hint: 'an http(s) address, or the feed document' }] },
  // Files of the owner's file space and queries of the owner's own databases.
  { template: 'write-file', family: 'Data and exits', label: 'Write file', desc: "Writes, appends to or deletes a file of the owner's file space",
    params: [
      { key: 'filename', type: 'text', label: 'File name', default: '', hint: "relative to your file space, e.g. reports/today.txt" },
      { key: 'operation', type: 'select', label: 'Operation', default: 'overwrite', choices: choice('overwrite', 'append', 'delete') },
      { key: 'encoding', type: 'select', label: 'Encoding', default: 'utf8', choices: choice('utf8', 'base64') },
      { key: 'content', type: 'textarea', label: 'Content', default: '' },
      { key: 'add_newline', type: 'bool', label: 'Add a line feed', default: false },
    ] },
  ...(['database', 'mysql'] as const).map((template): Template => ({
    template, family: 'Data and exits', label: template === 'mysql' ? 'MySQL query' : 'Database query',
    desc: 'Runs one SQL statement against your own database: rows, counts or "ok"',
    params: [
      { key: 'cred', type: 'credential', kind: 'database-config', label: 'Credential', default: 0 },
      { key: 'db_type', type: 'select', label: 'Database', default: 'mysql', choices: choice('mysql', 'postgres', 'mssql') },
      { key: 'sql', type: 'code', label: 'Statement', default: '', language: 'sql', hint: 'a SELECT needs a LIMIT of at most 1000' },
      { key: 'timeout', type: 'number', label: 'Read time limit (s)', default: 20, hint: 'above 0.1 and at most 20' },
    ] })),
  // Language models and knowledge bases.
  { template: 'kimi', family: 'AI', label: 'Kimi', desc: "Asks a Kimi model and passes its reply on",
    params: [
      { key: 'cred', type: 'credential', kind: 'kimi-apikey', label: 'Credential', default: 0 },
      { key: 'model', type: 'text', label: 'Model', default: '', hint: 'empty: moonshot-v1-8k' },
      { key: 'temperature', type: 'number', label: 'Temperature', default: 0.3 },
      { key: 'input', type: 'textarea', label: 'Message', default: '' },
    ] },
  { template: 'ollama', family: 'AI', label: 'Ollama', desc: 'Asks a model of an Ollama server and passes its reply on',
    params: [
      { key: 'base_url', type: 'text', label: 'Server', default: 'http://127.0.0.1:11434' },
      { key: 'model', type: 'text', label: 'Model', default: '' },
      { key: 'input', type: 'textarea', label: 'Prompt', default: '' },
    ] },
  { template: 'knowledge-retrieval', family: 'AI', label: 'Knowledge retrieval',
    desc: 'Finds the passages of a knowledge base closest to a question, optionally answered by a model',
    params: [
      { key: 'knowledge', type: 'number', label: 'Knowledge base id', default: 0 },
      { key: 'topk', type: 'number', label: 'Most passages', default: 3 },
      { key: 'input', type: 'textarea', label: 'Question', default: '' },
      { key: 'is_ai_summarize', type: 'bool', label: 'Answer with a model', default: false },
      { key: 'llm_model', type: 'text', label: 'Model', default: 'ollama', hint: "a model of the knowledge base's Ollama server" },
    ] },
  // Remote scripts, approvals by mail and the cloud services.
  { template: 'ssh-client', family: 'Scripts', label: 'SSH script', desc: 'Runs a shell script on a remote host over SSH, or on this server without a credential',
    params: [
      { key: 'cred', type: 'credential', kind: 'ssh', label: 'Credential', default: 0, none: { value: 0, label: 'none: run here with sh' } },
      { key: 'script', type: 'code', label: 'Script', default: '', language: 'shell', hint: "the host's key must be in the server's known-hosts file" },
    ] },
  { template: 'email-approval', family: 'Waits', label: 'E-mail approval', desc: 'Mails approvers two links each and goes on along their decision',
    branches: ['true', 'false', 'terminate'],
    params: [
      { key: 'cred', type: 'credential', kind: 'smtp', label: 'Credential', default: 0, hint: 'its sender logs in' },
      { key: 'title', type: 'text', label: 'Title', default: '' },
      { key: 'text_content', type: 'textarea', label: 'Text', default: '' },
      { key: 'type', type: 'select', label: 'Decision', default: 'any',
        choices: [{ value: 'any', label: 'the first answer (any)' }, { value: 'and', label: 'all approve (and)' }, { value: 'or', label: 'one approves (or)' }] },
      { key: 'members', type: 'list', label: 'Approvers', default: [], hint: 'e-mail addresses' },
      { key: 'followers', type: 'list', label: 'Followers', default: [], hint: 'informed, without links' },
      { key: 'attachments', type: 'list', label: 'Attachments', default: [], hint: 'files of your file space' },
      { key: 'true_text', type: 'text', label: 'Approve link', default: 'Approve' },
      { key: 'false_text', type: 'text', label: 'Reject link', default: 'Reject' },
      { key: 'timeout', type: 'number', label: 'Time limit (s)', default: 86400 },
    ] },
  { template: 'upload-file-to-dropbox', family: 'Web', label: 'Upload to Dropbox', desc: 'Uploads files of your file space into a Dropbox folder',
    params: [
      { key: 'cred', type: 'credential', kind: 'dropbox-access-token', label: 'Credential', default: 0 },
      { key: 'dropbox_folder_path', type: 'text', label: 'Dropbox folder', default: '/' },
      { key: 'local_filepath', type: 'textarea', label: 'Files', default: '', hint: 'one per line, or separated by ","' },
    ] },
  { template: 'ars-create-async-recognition-task', family: 'AI', label: 'Speech recognition', desc: 'Starts a recognition job for an audio file; the text goes to the callback later',
    params: [
      { key: 'cred', type: 'credential', kind: 'tencent-cloud-api-key', label: 'Credential', default: 0 },
      { key: 'engine_type', type: 'text', label: 'Engine model', default: '16k_zh' },
      { key: 'url', type: 'text', label: 'Audio URL', default: '' },
      { key: 'callback_url', type: 'text', label: 'Callback URL', default: '' },
    ] },
  { template: 'voice-playback', family: 'AI', label: 'Voice playback', desc: 'A text to be spoken; the run passes through',
    params: [
      { key: 'cred', type: 'credential', kind: 'voice-secret', label: 'Credential', default: -1, none: { value: -1, label: 'none' } },
      { key: 'content', type: 'textarea', label: 'Text', default: '' },
    ] },
  // Messaging.
  { template: 'send-weixin-work-bot-message', family: 'Messaging', label: 'WeChat Work group bot',
    desc: "Posts a text or markdown message to a WeChat Work group through a group bot; the bot's reply is the output",
    params: [
      { key: 'cred', type: 'credential', kind: 'weixin-work-bot', label: 'Credential', default: 0, none: { value: 0, label: 'your default one' } },
      { key: 'chat_id', type: 'text', label: 'Chat id', default: '', hint: 'empty: the group the bot belongs to' },
      { key: 'msg_type', type: 'select', label: 'Message type', default: 'text', choices: choice('text', 'markdown') },
      { key: 'content', type: 'textarea', label: 'Message', default: '' },
      { key: 'mentioned_list', type: 'text', label: 'Mention', default: '', hint: 'member ids separated by "|"; @all for everyone' },
    ] },
  { template: 'forward-telegram-message', family: 'Messaging', label: 'Forward Telegram message',
    desc: 'Forwards one message from a chat to another through a Telegram bot; the output is "ok"',
    params: [
      { key: 'cred', type: 'credential', kind: 'telegram', label: 'Credential', default: -1, none: { value: -1, label: 'your default one' } },
      { key: 'chat_id', type: 'number', label: 'To chat', default: 0 },
      { key: 'from_chat_id', type: 'text', label: 'From chat', default: '' },
      { key: 'message_id', type: 'text', label: 'Message id', default: '' },
    ] },
  { template: 'download-telegram-file-to-local', family: 'Messaging', label: 'Download Telegram files',
    desc: 'Saves the files of a Telegram message (or of file ids) into a folder of your space; the output lists their paths',
    params: [
      { key: 'cred', type: 'credential', kind: 'telegram', label: 'Credential', default: -1, none: { value: -1, label: 'your default one' } },
      { key: 'file_id', type: 'textarea', label: 'Update or file ids', default: '', hint: 'the update JSON (an expression of the trigger data), or ids separated by ","' },
      { key: 'level', type: 'select', label: 'Photo size', default: 'high', choices: choice('high', 'medium', 'low') },
      { key: 'storage_path', type: 'text', label: 'Folder', default: '', hint: 'a folder in your space, as in/' },
    ] },
  { template: 'upload-local-file-to-telegram', family: 'Messaging', label: 'Upload file to Telegram',
    desc: 'Sends a file of your space (or one fetched from a web address) to a Telegram chat, at most 5 MiB; the file is removed afterwards',
    params: [
      { key: 'cred', type: 'credential', kind: 'telegram', label: 'Credential', default: -1, none: { value: -1, label: 'your default one' } },
      { key: 'chat_id', type: 'number', label: 'Chat', default: 0 },
      { key: 'filepath', type: 'text', label: 'File', default: '', hint: 'a path in your space, as in/a.jpg, or an http(s) address' },
    ] },
  { template: 'send-telegram-message', family: 'Messaging', label: 'Send Telegram message',
    desc: 'Sends a text or a media file through a Telegram bot, with buttons that open an address or pick the next node; buttons or a wait for a reply leave it waiting',
    params: [
      { key: 'cred', type: 'credential', kind: 'telegram', label: 'Credential', default: -1, none: { value: -1, label: 'your default one' } },
      { key: 'chatid_type', type: 'select', label: 'Chat from', default: 'ChatId', choices: [{ value: 'ChatId', label: 'the chat id below' }, { value: 'Message', label: 'the message that started the run' }] },
      { key: 'chat_id', type: 'number', label: 'Chat', default: 0 },
      { key: 'ranges', type: 'list', label: 'Ranges', default: ['private'] },
      { key: 'msg_type', type: 'select', label: 'Kind', default: 'text', choices: ['text', 'image', 'video', 'gif', 'audio', 'file'].map((v) => ({ value: v, label: v })) },
      { key: 'text', type: 'textarea', label: 'Text', default: 'hello world' },
      { key: 'caption', type: 'text', label: 'Caption', default: '' },
      { key: 'uri', type: 'text', label: 'File', default: '', hint: 'a path in your space, as in/a.jpg, or an http(s) address' },
      { key: 'parse_mode', type: 'select', label: 'Parse mode', default: 'Html', choices: ['Html', 'Markdown', 'InlineKeyboard'].map((v) => ({ value: v, label: v })) },
      { key: 'webpage_preview', type: 'bool', label: 'Link previews', default: true },
      { key: 'wait_for_reply', type: 'bool', label: 'Wait for a reply', default: false },
      { key: 'button_list', type: 'json', label: 'Buttons', default: [], hint: '[{"name":"Go","key":"k","value":"<node id or address>","type":"appinst|site"}]' },
    ] },
  { template: 'approval', family: 'Waits', label: 'Approval', fansOut: true, standardOnly: true,
    desc: 'Waits until its approvers approve or reject (on the web, or with Telegram buttons), or its time-out passes; continues at the matching branch',
    branches: ['true', 'false', 'timeout_branch'],
    params: [
      { key: 'title', type: 'text', label: 'Title', default: '' },
      { key: 'content', type: 'textarea', label: 'Content', default: 'hello world' },
      { key: 'attr', type: 'select', label: 'Decision', default: 'Any', choices: [{ value: 'Any', label: 'the first answer decides' }, { value: 'ALL', label: 'every approver answers' }] },
      { key: 'members', type: 'list', label: 'Approvers', default: [], hint: 'user names' },
      { key: 'channel', type: 'list', label: 'Channels', default: ['Web', 'Telegram'] },
      { key: 'timeout', type: 'number', label: 'Time-out (s)', default: 0, hint: '0: none; needed when there are no approvers' },
      { key: 'yes', type: 'text', label: 'Yes label', default: 'Yes' },
      { key: 'no', type: 'text', label: 'No label', default: 'No' },
      { key: 'telegram_cred', type: 'credential', kind: 'telegram', label: 'Telegram credential', default: -1, none: { value: -1, label: 'your default one' }, hint: 'with the Telegram channel' },
    ] },
  { template: 'receive-inline-keyboard-event', family: 'Messaging', label: 'Receive inline keyboard event',
    desc: 'Waits for the press of an inline-keyboard button that leads here; the press is the output',
    params: [] },
  { template: 'send-weixin-kefu-message', family: 'Messaging', label: 'WeChat Work customer reply',
    desc: "Answers the customer whose message started the run, through the account that received it; WeChat Work's reply is the output",
    params: [
      { key: 'msg_type', type: 'select', label: 'Message type', default: 'text', choices: choice('text', 'image', 'file', 'video', 'link') },
      { key: 'text', type: 'textarea', label: 'Text', default: '' },
      { key: 'image', type: 'text', label: 'Image', default: '', hint: 'a path in your file space or a web address' },
      { key: 'file', type: 'text', label: 'File', default: '', hint: 'a path in your file space or a web address' },
      { key: 'video', type: 'text', label: 'Video', default: '', hint: 'a path in your file space or a web address' },
      { key: 'link_title', type: 'text', label: 'Link title', default: '' },
      { key: 'link_desc', type: 'text', label: 'Link description', default: '' },
      { key: 'link_url', type: 'text', label: 'Link address', default: '' },
      { key: 'link_thumb_media', type: 'text', label: 'Link thumbnail', default: '', hint: 'an image: a path in your file space or a web address' },
    ] },
];

const byName = new Map(TEMPLATES.map((t) => [t.template, t]));
export const findTemplate = (name: string): Template | undefined => byName.get(name);

// Templates of the server's vocabulary that this editor has no form for yet: they open with a
// plain JSON form of their parameters and keep everything they hold.
export const OTHER_TRIGGERS = ['telegram-bot-trigger', 'email-trigger', 'rpa-cmd-trigger'];
export const OTHER_TEMPLATES = [...OTHER_TRIGGERS, 'read-rss-feed',
  'knowledge-retrieval', 'kimi', 'ollama', 'write-file', 'mysql', 'database'];
const otherBranches: Record<string, string[]> = {};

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

// The comparisons in words; the value stored is the key.
export const OPERATION_LABELS: Record<string, string> = {
  gt: 'greater than (>)', gte: 'at least (≥)', lt: 'less than (<)', lte: 'at most (≤)', number_equal: 'equals (=)', number_not_equal: 'differs from (≠)',
  true: 'is true', false: 'is false',
  contain: 'contains', not_contain: 'does not contain', start_with: 'starts with', not_start_with: 'does not start with',
  end_with: 'ends with', not_end_with: 'does not end with', equal: 'equals', not_equal: 'differs from', regex: 'matches the pattern',
  '2006-01-02 15:04:05#after': 'after (YYYY-MM-DD hh:mm:ss)', '2006-01-02 15:04:05#before': 'before (YYYY-MM-DD hh:mm:ss)',
  unix_timestamp_after: 'after (Unix seconds)', unix_timestamp_before: 'before (Unix seconds)',
};

export const CONDITION_TYPES: Record<string, string[]> = {
  Number: ['gt', 'gte', 'lt', 'lte', 'number_equal', 'number_not_equal'],
  Boolean: ['true', 'false'],
  String: ['contain', 'not_contain', 'start_with', 'not_start_with', 'end_with', 'not_end_with', 'equal', 'not_equal', 'regex'],
  'Date&Time': ['2006-01-02 15:04:05#after', '2006-01-02 15:04:05#before', 'unix_timestamp_after', 'unix_timestamp_before'],
};
