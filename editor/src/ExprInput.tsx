import { createContext, useContext, useRef, useState } from 'react';

// Further completions besides the nodes' outputs: the workflow's variables ("var.local.<name>").
export const ExprExtras = createContext<string[]>([]);

// A text field that offers the earlier nodes' outputs and the workflow's variables when "{{" is typed.
export function ExprInput({ value, onChange, upstream, placeholder, multiline, ariaLabel }: {
  value: string; onChange: (v: string) => void; upstream: string[]; placeholder?: string; multiline?: boolean; ariaLabel?: string;
}) {
  const ref = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const extras = useContext(ExprExtras);
  const [open, setOpen] = useState<{ start: number; prefix: string } | null>(null);
  const [active, setActive] = useState(0);

  const look = (text: string, caret: number) => {
    const before = text.slice(0, caret);
    const m = before.match(/\{\{\s*([\w.-]*)$/);
    setOpen(m && (upstream.length || extras.length) ? { start: caret - m[0].length, prefix: m[1] } : null);
    setActive(0);
  };
  const options = open ? [...upstream.map((u) => `${u}.output`), ...extras].filter((o) => o.startsWith(open.prefix) || o.includes(open.prefix)) : [];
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
