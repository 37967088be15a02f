// An approval's content as fields: JSON (also JSON held in a text, as a form's data arrives) is
// shown as labelled values, nested ones indented; anything else as the text it is.

const MAX_DEPTH = 6;

function unpack(v: unknown, depth = 0): unknown {
  if (depth > MAX_DEPTH) return v;
  if (typeof v === 'string') {
    const t = v.trim();
    if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
      try { return unpack(JSON.parse(t), depth + 1); } catch { return v; }
    }
    return v;
  }
  if (Array.isArray(v)) {
    const items = v.filter((x) => x !== null);
    return items.length === 1 ? unpack(items[0], depth + 1) : items.map((x) => unpack(x, depth + 1));
  }
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, unpack(x, depth + 1)]));
  return v;
}

const words = (key: string) => key.replace(/[_-]+/g, ' ').replace(/^./, (c) => c.toUpperCase());

function Value({ v }: { v: unknown }) {
  if (v === null || v === undefined || v === '' || (Array.isArray(v) && !v.length)) return <span className="muted">—</span>;
  if (Array.isArray(v)) {
    if (v.every((x) => x === null || typeof x !== 'object')) return <span>{v.map(String).join(', ')}</span>;
    return <ol className="content-list">{v.map((x, i) => <li key={i}><Value v={x} /></li>)}</ol>;
  }
  if (typeof v === 'object') {
    return (
      <dl className="content-fields">
        {Object.entries(v as Record<string, unknown>).map(([k, x]) => <div key={k}><dt>{words(k)}</dt><dd><Value v={x} /></dd></div>)}
      </dl>
    );
  }
  if (typeof v === 'boolean') return <span>{v ? 'yes' : 'no'}</span>;
  return <span className="content-text">{String(v)}</span>;
}

export function ContentFields({ content }: { content: string }) {
  return <div className="content" data-testid="approval-content"><Value v={unpack(content)} /></div>;
}
