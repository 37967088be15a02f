import { createContext, useContext, useRef, useState } from 'react';

// Further completions besides the nodes' outputs: the workflow's variables ("var.local.<name>").
export const ExprExtras = createContext<string[]>([]);
// The field paths of each node's last output ("output.0.Body.id"), offered after its whole output.
export const ExprPaths = createContext<Map<string, string[]>>(new Map());

// The paths into a value, as the expressions name them: list items by index, object keys.
export function fieldPaths(value: unknown, prefix = 'output', depth = 0, out: string[] = []): string[] {
  if (out.length >= 40 || depth > 5 || value === null || typeof value !== 'object') return out;
  const entries = Array.isArray(value) ? value.slice(0, 3).map((v, i) => [String(i), v] as const) : Object.entries(value as object);
  for (const [k, v] of entries) {
    if (!/^[\w-]+$/.test(k)) continue;
    const path = `${prefix}.${k}`;
    out.push(path);
    fieldPaths(v, path, depth + 1, out);
    if (out.length >= 40) break;
  }
  return out;
}

// A text field that offers the earlier nodes' outputs and the workflow's variables when "{{" is typed.
export function ExprInput({ value, onChange, upstream, placeholder, multiline, ariaLabel }: {
  value: string; onChange: (v: string) => void; upstream: string[]; placeholder?: string; multiline?: boolean; ariaLabel?: string;
}) {
  const ref = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const extras = useContext(ExprExtras);
  const paths = useContext(ExprPaths);
  const [open, setOpen] = useState<{ start: number; prefix: string } | null>(null);
  const [active, setActive] = useState(0);

  const look = (text: string, caret: number) => {
    const before = text.slice(0, caret);
    const m = before.match(/\{\{\s*([\w.-]*)$/);
    setOpen(m && (upstream.length || extras.length) ? { start: caret - m[0].length, prefix: m[1] } : null);
    setActive(0);
  };
  const options = open ? [...upstream.map((u) => `${u}.output`), ...upstream.flatMap((u) => (paths.get(u) ?? []).map((p) => `${u}.${p}`)), ...extras].filter((o) => o.startsWith(open.prefix) || o.includes(open.prefix)).slice(0, 40) : [];
  const pick = (o: string) => {
    const el = ref.current!;
    const caret = el.selectionStart ?? value.length;
    const rest = value.slice(caret).replace(/^[\w.-]*\s*(\}\})?/, '');
    const next = value.slice(0, open!.start) + `{{${o}}}` + rest;
    onChange(next);
    setOpen(null);
    requestAnimationFrame(() => { const at = open!.start + o.length + 4; el.focus(); el.setSelectionRange(at, at); });
  };
  const props = {
    ref, value, placeholder, 'aria-label': ariaLabel,
    onChange: (e: any) => { onChange(e.target.value); look(e.target.value, e.target.selectionStart ?? e.target.value.length); },
    onKeyDown: (e: any) => {
      if (!open || !options.length) return;
      if (e.key === 'ArrowDown') { e.preventDefault(); setActive((active + 1) % options.length); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); setActive((active + options.length - 1) % options.length); }
      else if (e.key === 'Enter' || e.key === 'Tab') { e.preventDefault(); pick(options[active]); }
      else if (e.key === 'Escape') setOpen(null);
    },
    onBlur: () => setTimeout(() => setOpen(null), 150),
  };
  return (
    <div className="expr">
      {multiline ? <textarea rows={3} {...props} /> : <input {...props} />}
      {open && options.length > 0 && (
        <ul className="expr-menu" role="listbox">
          {options.map((o, i) => (
            <li key={o} role="option" aria-selected={i === active} className={i === active ? 'on' : ''}
              onMouseDown={(e) => { e.preventDefault(); pick(o); }}>{`{{${o}}}`}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

// The references of a parameter that its run filled in with nothing: the template's literal parts
// found in the resolved text around an empty gap. References side by side are not judged.
export function emptyReferences(template: unknown, resolved: unknown, out: string[] = []): string[] {
  if (typeof template === 'string' && typeof resolved === 'string') {
    const parts = template.split(/(\{\{[^{}]*\}\})/);
    if (parts.length < 3) return out;
    const esc = (t: string) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const m = new RegExp('^' + parts.map((p, i) => (i % 2 ? '([\\s\\S]*?)' : esc(p))).join('') + '$').exec(resolved);
    if (!m) return out;
    for (let i = 1; i < parts.length; i += 2) {
      const alone = (i === 1 || parts[i - 1] !== '') && (i === parts.length - 2 || parts[i + 1] !== '');
      if (alone && m[(i + 1) / 2] === '' && !out.includes(parts[i])) out.push(parts[i]);
    }
  } else if (Array.isArray(template) && Array.isArray(resolved)) {
    template.forEach((t, i) => emptyReferences(t, resolved[i], out));
  } else if (template && resolved && typeof template === 'object' && typeof resolved === 'object') {
    for (const [k, t] of Object.entries(template)) emptyReferences(t, (resolved as Record<string, unknown>)[k], out);
  }
  return out;
}
