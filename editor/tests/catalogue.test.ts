import { describe, expect, it } from 'vitest';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { credentialKind } from '../src/credentialKinds';
import { FAMILIES, TEMPLATES, codeLanguage, defaultParameters, fansOut, findTemplate, isKnown, isTrigger, labelOf, standardOnly } from '../src/catalogue';

// The server's node rows: `{.template_ = "name", ...}` with their flags. The registry's source
// names the families it registers (apps::<family>::...Apps()); every file of those folders is
// read, so a node built on the server without a catalogue entry fails here.
interface Row { template: string; flags: Set<string> }
const root = join(__dirname, '..', '..', 'src');

// The text of each braced row that starts at a `.template_ =`, strings and raw strings skipped.
function rowsOf(text: string): Row[] {
  const rows: Row[] = [];
  for (const m of text.matchAll(/\{\s*\.template_ = "([^"]+)"/g)) {
    let depth = 0, i = m.index!;
    for (; i < text.length; i++) {
      const c = text[i];
      if (c === 'R' && text[i + 1] === '"') {
        const open = text.indexOf('(', i);
        const close = text.indexOf(')' + text.slice(i + 2, open) + '"', open);
        i = close + open - i - 1;
      } else if (c === '"') {
        for (i++; text[i] !== '"'; i++) if (text[i] === '\\') i++;
      } else if (c === '{') depth++;
      else if (c === '}' && --depth === 0) break;
    }
    const body = text.slice(m.index!, i);
    rows.push({ template: m[1], flags: new Set([...body.matchAll(/\.(\w+) = true/g)].map((f) => f[1])) });
  }
  return rows;
}

function serverRows(): { built: Row[]; registry: Row[] } {
  const registry = readFileSync(join(root, 'engine', 'node_types.cpp'), 'utf8');
  const families = [...new Set([...registry.matchAll(/apps::(\w+)::\w+Apps\(\)/g)].map((m) => m[1]))];
  // A namespace names its folder, with "-" for "_" where the folder is spelled so (apps/weixin-work).
  const folderOf = (f: string) => (existsSync(join(root, 'apps', f)) ? f : f.replace(/_/g, '-'));
  const built = families.map(folderOf).flatMap((f) => readdirSync(join(root, 'apps', f)).filter((n) => n.endsWith('.cpp'))
    .flatMap((n) => rowsOf(readFileSync(join(root, 'apps', f, n), 'utf8'))));
  return { built, registry: rowsOf(registry) };
}

describe('catalogue', () => {
  const { built, registry } = serverRows();

  it('offers every template the server builds, once, in a known family', () => {
    expect(built.length).toBeGreaterThanOrEqual(35);
    for (const r of built) expect(findTemplate(r.template), r.template).toBeDefined();
    for (const r of registry) expect(isKnown(r.template), r.template).toBe(true);
    const names = TEMPLATES.map((t) => t.template);
    expect(new Set(names).size).toBe(names.length);
    for (const t of TEMPLATES) expect(FAMILIES as readonly string[]).toContain(t.family);
  });

  it("marks triggers, fan-out and standard-only templates as the server rows do", () => {
    expect(built.filter((r) => r.flags.has('standard_only')).length).toBeGreaterThan(5);
    for (const r of [...built, ...registry]) {
      expect(isTrigger(r.template), `${r.template} starts a workflow`).toBe(r.flags.has('starts_workflow'));
      expect(standardOnly(r.template), `${r.template} standard only`).toBe(r.flags.has('standard_only'));
      expect(fansOut(r.template), `${r.template} fans out`).toBe(r.flags.has('fans_out'));
      const t = findTemplate(r.template);
      if (t) expect([!!t.trigger, !!t.standardOnly], r.template).toEqual([r.flags.has('starts_workflow'), r.flags.has('standard_only')]);
    }
  });

  it('gives each parameter a key, type, label and a default of its type', () => {
    for (const t of TEMPLATES) {
      for (const p of t.params) {
        expect(p.key && p.label, `${t.template}.${p.key}`).toBeTruthy();
        if (p.type === 'number' || p.type === 'credential') expect(typeof p.default).toBe('number');
        if (p.type === 'credential') expect(credentialKind(p.kind!), `${t.template}.${p.key} kind ${p.kind}`).toBeTruthy();
        if (p.type === 'select') expect(p.choices!.map((c) => c.value)).toContain(p.default);
        if (p.type === 'conditions' || p.type === 'list' || p.type === 'nodes') expect(Array.isArray(p.default)).toBe(true);
      }
    }
  });

  it('starts nodes with the parameter maps their constructors demand', () => {
    // These nodes refuse a map with another count of entries.
    expect(Object.keys(defaultParameters('condition')).sort()).toEqual(['expr', 'false', 'true']);
    expect(Object.keys(defaultParameters('for-loop'))).toEqual(['loop']);
    expect(Object.keys(defaultParameters('interval'))).toEqual(['interval']);
    expect(Object.keys(defaultParameters('workflow-output'))).toEqual(['workflow_output']);
    expect(Object.keys(defaultParameters('de-duplicate'))).toEqual(['data']);
    expect(Object.keys(defaultParameters('read-rss-feed'))).toEqual(['feed']);
    expect(defaultParameters('write-file')).toEqual({ filename: '', operation: 'overwrite', encoding: 'utf8', content: '', add_newline: false });
    for (const t of ['database', 'mysql']) expect(defaultParameters(t)).toEqual({ cred: 0, db_type: 'mysql', sql: '', timeout: 20 });
    expect(Object.keys(defaultParameters('redis-trigger'))).toEqual(['cred', 'method', 'select', 'key', 'debug_data']);
    expect(Object.keys(defaultParameters('rss-trigger')).sort()).toEqual(['expr', 'feeds', 'only_today', 'opml']);
    expect(defaultParameters('IF')).toEqual({ condition_list: [], relation: 'and', true: '', false: '' });
    expect(Object.keys(defaultParameters('webpage-screenshot')).sort()).toEqual(['emulate', 'url']);
    expect(defaultParameters('crontab')).toEqual({ expr: '*/5 * * * *', allow_repeated: true });
  });

  it('opens script code in the language the node runs', () => {
    expect(['python-script', 'php-script', 'shell-script'].map((t) => findTemplate(t)!.params[0].language)).toEqual(['python', 'php', 'shell']);
    expect(['python3', 'php', 'shell', 'Python3.9', 'Nodejs18.15', 'Php8.0', 'Go1', 'Java11(Kona JDK)'].map(codeLanguage))
      .toEqual(['python', 'php', 'shell', 'python', 'javascript', 'php', 'go', 'plaintext']);
  });

  it('offers the chart node the formats its script writes', () => {
    const script = readFileSync(join(__dirname, '..', '..', 'src', 'apps', 'web', 'chart', 'json_to_echarts.py'), 'utf8');
    const formats = [.../^FORMATS = \(([^)]*)\)/m.exec(script)![1].matchAll(/"(\w+)"/g)].map((m) => m[1]);
    const format = findTemplate('json-to-echarts')!.params.find((p) => p.key === 'format')!;
    expect(format.choices!.map((c) => c.value).sort()).toEqual(formats.sort());
    expect(Object.keys(defaultParameters('json-to-echarts'))).toEqual(['json', 'format']);
  });

  it('knows the triggers of the check', () => {
    expect(isTrigger('start-trigger') && isTrigger('crontab') && isTrigger('email-trigger')).toBe(true);
    expect(isTrigger('error-trigger') || isTrigger('IF')).toBe(false);
    expect(isKnown('script-task') && !isKnown('no-such-node')).toBe(true);
    expect([labelOf('IF'), labelOf('email-trigger')]).toEqual(['If', 'Email trigger']);
  });
});
