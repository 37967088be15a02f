// The credential kinds the server checks, with the fields of each: the Credentials page draws a
// form of them, and a node's credential field names its kind by these words. Keys are what the
// server reads from the parameters object; "secret" fields come back as "******".

export interface CredentialField {
  key: string;
  label: string;
  type: 'text' | 'secret' | 'number' | 'bool' | 'select';
  default: string | number | boolean;
  choices?: { value: string; label: string }[];
  hint?: string;
  required?: boolean;
}
export interface CredentialKind { kind: string; label: string; fields: CredentialField[]; note?: string }

const text = (key: string, label: string, more: Partial<CredentialField> = {}): CredentialField => ({ key, label, type: 'text', default: '', ...more });
const secret = (key: string, label: string, more: Partial<CredentialField> = {}): CredentialField => ({ key, label, type: 'secret', default: '', ...more });
const num = (key: string, label: string, value: number, more: Partial<CredentialField> = {}): CredentialField => ({ key, label, type: 'number', default: value, ...more });
const database = (port: number): CredentialField[] => [
  text('host', 'Host', { required: true }), num('port', 'Port', port, { required: true, hint: 'MySQL 3306, PostgreSQL 5432, SQL Server 1433' }),
  text('user', 'User', { required: true }), secret('password', 'Password'), text('database', 'Database', { required: true }),
  text('charset', 'Character set', { default: 'utf8mb4' }),
  num('connect-timeout', 'Connect time limit (s)', 60, { hint: '0.1 or less: 60' }), num('read-timeout', 'Read time limit (s)', 60, { hint: '0.1 or less: 60' }),
];

export const CREDENTIAL_KINDS: CredentialKind[] = [
  { kind: 'database-config', label: 'Database', fields: database(3306),
    note: 'A MySQL, PostgreSQL or SQL Server database, for the Database query and MySQL query nodes; the node chooses the driver (mysql, postgres, mssql).' },
  { kind: 'smtp', label: 'Mail server (SMTP)', fields: [
    text('host', 'Host', { required: true }), num('port', 'Port', 25, { required: true, hint: '25, 465 or 587' }), text('username', 'User name'),
    secret('password', 'Password', { required: true }), text('from', 'Sender address', { hint: 'name@example.com' }),
    { key: 'https', label: 'Encrypted connection (TLS)', type: 'bool', default: false }] },
  { kind: 'ssh', label: 'SSH host', fields: [
    text('host', 'Host', { required: true }), num('port', 'Port', 22, { required: true }), text('user', 'User', { required: true }), secret('password', 'Password')] },
  { kind: 'telegram', label: 'Telegram bot', fields: [
    secret('access_token', 'Bot token', { required: true, hint: 'from @BotFather' }),
    { key: 'receive_message', label: 'Receive messages by', type: 'select', default: 'pull',
      choices: [{ value: 'pull', label: 'asking Telegram (pull)' }, { value: 'callback', label: 'a webhook Telegram calls (callback)' }] },
    text('webhook_url', 'Webhook address', { hint: 'with "callback" only' })] },
  { kind: 'redis-auth', label: 'Redis server', fields: [text('host', 'Host', { required: true }), num('port', 'Port', 6379, { required: true }), secret('auth', 'Password')] },
  { kind: 'dropbox-access-token', label: 'Dropbox', fields: [secret('access_token', 'Access token', { required: true })] },
  { kind: 'tencent-cloud-api-key', label: 'Tencent Cloud API key', fields: [text('secret_id', 'Secret id', { required: true }), secret('secret_key', 'Secret key', { required: true })] },
  { kind: 'voice-secret', label: 'Voice service', fields: [text('platform', 'Platform'), text('secret_id', 'Secret id', { required: true }), secret('secret_key', 'Secret key', { required: true })] },
  { kind: 'weixin-work', label: 'WeChat Work application', fields: [
    text('corp_id', 'Corp id', { required: true }), text('agent_id', 'Agent id', { required: true }), secret('corp_secret', 'Corp secret', { required: true }),
    secret('token', 'Callback token', { required: true }), secret('encoding_aes_key', 'EncodingAESKey', { required: true })] },
  { kind: 'weixin-work-bot', label: 'WeChat Work group bot', fields: [secret('webhook_url', 'Webhook address', { required: true })] },
  { kind: 'weixin-official-account', label: 'WeChat Official Account', fields: [
    text('appid', 'App id', { required: true }), secret('app_secret', 'App secret', { required: true }), secret('token', 'Token', { required: true }),
    secret('encoding_aes_key', 'EncodingAESKey', { required: true }),
    { key: 'enable_reply_msg', label: 'Answer incoming messages', type: 'bool', default: false },
    { key: 'msg_type', label: 'Answer with', type: 'select', default: 'text',
      choices: [{ value: 'text', label: 'a text' }, { value: 'image', label: 'an image' }, { value: 'text+image', label: 'an article (text+image)' }] },
    text('text', 'Answer text'), text('image', 'Answer image'), text('article_title', 'Article title'), text('article_description', 'Article description'),
    text('article_picurl', 'Article picture address'), text('article_url', 'Article address')] },
  { kind: 'qdrant', label: 'Qdrant vector database', fields: [text('server_url', 'Server address', { required: true, hint: 'http://host:6333' })] },
  { kind: 'llm', label: 'Language-model server', fields: [text('server_url', 'Server address', { required: true, hint: 'http://host:11434' })] },
  { kind: 'kimi-apikey', label: 'Kimi API key', fields: [secret('api_key', 'API key')] },
  { kind: 'mysql-config', label: 'MySQL server (older kind)', fields: database(3306),
    note: 'The query nodes take a Database credential; this kind is kept for credentials made before.' },
];

const byKind = new Map(CREDENTIAL_KINDS.map((k) => [k.kind, k]));
export const credentialKind = (kind: string): CredentialKind | undefined => byKind.get(kind);
export const kindLabel = (kind: string): string => byKind.get(kind)?.label ?? kind;
export const freshParameters = (kind: string): Record<string, unknown> =>
  Object.fromEntries((byKind.get(kind)?.fields ?? []).map((f) => [f.key, f.default]));
