import { useState } from 'react';
import { apiBase } from './api';

// The form designer's document as the server keeps it: each field names its widget by its tag
// (and type), its choices in "__slot__.options" (integer values), its default, whether it is
// required, and its help text in "placeholder"; a submission maps each "__vModel__" to a value.

export interface Option { label: string; value: number }
export interface Field {
  __config__: { label?: string; tag?: string; tagIcon?: string; defaultValue?: unknown; required?: boolean; [k: string]: unknown };
  __vModel__: string; type?: string; format?: string; 'value-format'?: string; placeholder?: string; disabled?: boolean;
  style: object; __slot__: { options: Option[] | null }; [k: string]: unknown;
}
export interface FormDoc { fields: Field[]; [k: string]: unknown }

export const KINDS = ['text', 'textarea', 'number', 'select', 'radio', 'checkbox', 'date', 'time', 'switch', 'file'] as const;
export type Kind = typeof KINDS[number];
export const KIND_LABELS: Record<Kind, string> = {
  text: 'Text', textarea: 'Multi-line text', number: 'Number', select: 'Select (one)', radio: 'Radio buttons (one)',
  checkbox: 'Checkboxes (several)', date: 'Date', time: 'Time', switch: 'Switch', file: 'File upload',
};
const TAGS: Record<Kind, string> = {
  text: 'el-input', textarea: 'el-input', number: 'el-input-number', select: 'el-select', radio: 'el-radio-group',
  checkbox: 'el-checkbox-group', date: 'el-date-picker', time: 'el-time-picker', switch: 'el-switch', file: 'el-upload',
};
export const hasOptions = (k: Kind) => k === 'select' || k === 'radio' || k === 'checkbox';

export function kindOf(f: Field): Kind {
  switch (f.__config__?.tag) {
    case 'el-input': return f.type === 'textarea' ? 'textarea' : f.type === 'number' ? 'number' : 'text';
    case 'el-input-number': return 'number';
    case 'el-select': return 'select';
    case 'el-radio-group': return 'radio';
    case 'el-checkbox-group': return 'checkbox';
    case 'el-date-picker': return 'date';
    case 'el-time-picker': return 'time';
    case 'el-switch': return 'switch';
    case 'el-upload': return 'file';
    default: return f.type === 'number' ? 'number' : 'text';
  }
}

export const parseDoc = (text: string): FormDoc => {
  try {
    const d = JSON.parse(text);
    return { ...d, fields: Array.isArray(d?.fields) ? d.fields : [] };
  } catch {
    return { fields: [] };
  }
};

// A field key from its label: letters, digits and "_", unique in the form.
export function keyFor(label: string, taken: string[]): string {
  const base = label.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '') || 'field';
  let key = base;
  for (let i = 2; taken.includes(key); i++) key = `${base}_${i}`;
  return key;
}

export function makeField(kind: Kind, label: string, key: string, options: string[], required: boolean, defaultValue: unknown, help: string): Field {
  const f: Field = {
    __config__: { label, tag: TAGS[kind], required, showLabel: true },
    __vModel__: key, style: { width: '100%' }, __slot__: { options: hasOptions(kind) ? options.map((l, i) => ({ label: l, value: i + 1 })) : null },
  };
  if (defaultValue !== undefined && defaultValue !== '' && !(Array.isArray(defaultValue) && !defaultValue.length)) f.__config__.defaultValue = defaultValue;
  if (help) f.placeholder = help;
  if (kind === 'textarea') f.type = 'textarea';
  if (kind === 'date') { f.type = 'date'; f.format = 'yyyy-MM-dd'; f['value-format'] = 'yyyy-MM-dd'; }
  if (kind === 'time') { f.format = 'HH:mm:ss'; f['value-format'] = 'HH:mm:ss'; }
  return f;
}

// What a field holds before anyone types: its default, else nothing (a switch: off).
export function initialValues(doc: FormDoc): Record<string, unknown> {
  const v: Record<string, unknown> = {};
  for (const f of doc.fields) {
    const d = f.__config__?.defaultValue;
    if (d !== undefined && d !== null && d !== '') v[f.__vModel__] = d;
    else if (kindOf(f) === 'switch') v[f.__vModel__] = false;
  }
  return v;
}

// The required fields left empty, by label.
export function missing(doc: FormDoc, values: Record<string, unknown>): string[] {
  return doc.fields.filter((f) => {
    if (!f.__config__?.required) return false;
    const v = values[f.__vModel__];
    return v === undefined || v === null || v === '' || (Array.isArray(v) && !v.length);
  }).map((f) => f.__config__.label || f.__vModel__);
}

async function upload(file: File): Promise<string> {
  const form = new FormData();
  form.append('file', file);
  const res = await fetch(apiBase() + '/v1/user/upload', { method: 'POST', body: form, credentials: 'same-origin' });
  const doc = await res.json();
  if (doc?.response?.error) throw new Error(doc.response.error.message);
  return doc.response.fileId;
}

// One field's input, for the form page, the instance page and the designer's default.
export function FieldInput({ f, value, set, disabled }: { f: Field; value: unknown; set: (v: unknown) => void; disabled?: boolean }) {
  const kind = kindOf(f);
  const name = f.__config__.label || f.__vModel__;
  const options = f.__slot__?.options ?? [];
  const [note, setNote] = useState('');
  switch (kind) {
    case 'textarea':
      return <textarea aria-label={name} rows={3} disabled={disabled} placeholder={f.placeholder} value={String(value ?? '')} onChange={(e) => set(e.target.value)} />;
    case 'number':
      return <input aria-label={name} type="number" disabled={disabled} placeholder={f.placeholder} value={value === undefined || value === null ? '' : String(value)}
        onChange={(e) => set(e.target.value === '' ? undefined : Number(e.target.value))} />;
    case 'select':
      return <select aria-label={name} disabled={disabled} value={value === undefined || value === null ? '' : String(value)} onChange={(e) => set(e.target.value === '' ? undefined : Number(e.target.value))}>
        <option value="">—</option>{options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}</select>;
    case 'radio':
      return <div className="choice-row" role="radiogroup" aria-label={name}>{options.map((o) => (
        <label className="check" key={o.value}><input type="radio" disabled={disabled} checked={value === o.value} onChange={() => set(o.value)} />{o.label}</label>))}</div>;
    case 'checkbox': {
      const chosen = Array.isArray(value) ? (value as number[]) : [];
      return <div className="choice-row" role="group" aria-label={name}>{options.map((o) => (
        <label className="check" key={o.value}><input type="checkbox" disabled={disabled} checked={chosen.includes(o.value)}
          onChange={(e) => set(e.target.checked ? [...chosen, o.value].sort((a, b) => a - b) : chosen.filter((c) => c !== o.value))} />{o.label}</label>))}</div>;
    }
    case 'date':
      return <input aria-label={name} type="date" disabled={disabled} value={String(value ?? '')} onChange={(e) => set(e.target.value || undefined)} />;
    case 'time':
      return <input aria-label={name} type="time" step={1} disabled={disabled} value={String(value ?? '')}
        onChange={(e) => set(e.target.value ? (e.target.value.length === 5 ? e.target.value + ':00' : e.target.value) : undefined)} />;
    case 'switch':
      return <label className="switch"><input type="checkbox" aria-label={name} disabled={disabled} checked={!!value} onChange={(e) => set(e.target.checked)} /><span /></label>;
    case 'file':
      return (
        <span>
          {!disabled && <input type="file" aria-label={name} onChange={async (e) => {
            const file = e.target.files?.[0];
            e.target.value = '';
            if (!file) return;
            setNote('Uploading…');
            try { set(await upload(file)); setNote(file.name); } catch (err: any) { setNote(`${file.name}: ${err.message}`); }
          }} />}
          {note && <span className="muted small" data-testid={`upload-note-${f.__vModel__}`}> {note}</span>}
          {typeof value === 'string' && value && <a href={`${apiBase()}/v1/user/download/${value}`} data-testid={`file-${f.__vModel__}`}> download</a>}
        </span>
      );
    default:
      return <input aria-label={name} disabled={disabled} placeholder={f.placeholder} value={String(value ?? '')} onChange={(e) => set(e.target.value)} />;
  }
}

export function Fields({ doc, values, setValues, readOnly }: { doc: FormDoc; values: Record<string, unknown>; setValues: (v: Record<string, unknown>) => void; readOnly?: boolean }) {
  return (
    <div className="form-fields">
      {doc.fields.map((f) => {
        const shown = readOnly || f.disabled ? (values[f.__vModel__] ?? f.__config__.defaultValue) : values[f.__vModel__];
        return (
          <div className="field" key={f.__vModel__} data-testid={`field-${f.__vModel__}`}>
            <span>{f.__config__.label || f.__vModel__}{f.__config__.required && <span className="req"> *</span>}</span>
            <FieldInput f={f} value={shown} disabled={readOnly || !!f.disabled} set={(v) => setValues({ ...values, [f.__vModel__]: v })} />
            {f.placeholder && <span className="help">{f.placeholder}</span>}
          </div>
        );
      })}
    </div>
  );
}
