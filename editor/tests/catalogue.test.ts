import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FAMILIES, TEMPLATES, defaultParameters, findTemplate, isKnown, isTrigger, labelOf } from '../src/catalogue';

// The node types the server builds, read from their rows: the catalogue offers each of them.
function builtTemplates(): string[] {
  const root = join(__dirname, '..', '..', 'src', 'apps');
  const files = ['logic/condition.cpp', 'logic/exit.cpp', 'logic/gateway.cpp', 'logic/interval.cpp', 'logic/loop.cpp',
    'logic/wait.cpp', 'trigger/trigger.cpp', 'trigger/daemon.cpp', 'trigger/socket.cpp'];
  return files.flatMap((f) => [...readFileSync(join(root, f), 'utf8').matchAll(/template_ = "([^"]+)"/g)].map((m) => m[1]));
}

describe('catalogue', () => {
  it('offers every built logic and trigger template, once, in a known family', () => {
    const built = builtTemplates();
    expect(built.length).toBeGreaterThan(20);
    for (const t of built) expect(findTemplate(t), t).toBeDefined();
    const names = TEMPLATES.map((t) => t.template);
    expect(new Set(names).size).toBe(names.length);
    for (const t of TEMPLATES) expect(FAMILIES as readonly string[]).toContain(t.family);
  });

  it('gives each parameter a key, type, label and a default of its type', () => {
    for (const t of TEMPLATES) {
      for (const p of t.params) {
        expect(p.key && p.label, `${t.template}.${p.key}`).toBeTruthy();
        if (p.type === 'number') expect(typeof p.default).toBe('number');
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
    expect(defaultParameters('IF')).toEqual({ condition_list: [], relation: 'and', true: '', false: '' });
  });

  it('knows the triggers of the check', () => {
    expect(isTrigger('start-trigger') && isTrigger('crontab') && isTrigger('email-trigger')).toBe(true);
    expect(isTrigger('error-trigger') || isTrigger('IF')).toBe(false);
    expect(isKnown('script-task') && !isKnown('no-such-node')).toBe(true);
    expect([labelOf('IF'), labelOf('send-telegram-message')]).toEqual(['If', 'Send telegram message']);
  });
});
