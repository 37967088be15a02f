import { useEffect, useRef, useState } from 'react';

type Monaco = typeof import('monaco-editor');
let loading: Promise<Monaco> | null = null;
const loadMonaco = () => (loading ??= import('./monaco').then((m) => m.default as unknown as Monaco));

// A code field: a plain text area until Monaco has loaded, then Monaco in its place.
export function CodeEditor({ value, language, onChange, height = 160, readOnly = false }: {
  value: string; language: string; onChange?: (v: string) => void; height?: number; readOnly?: boolean;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<any>(null);
  const change = useRef(onChange);
  change.current = onChange;
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let disposed = false;
    loadMonaco().then((monaco) => {
      if (disposed || !host.current) return;
      editor.current = monaco.editor.create(host.current, {
        value, language, readOnly, minimap: { enabled: false }, automaticLayout: true, fontSize: 12,
        lineNumbers: 'off', scrollBeyondLastLine: false, wordWrap: 'on', tabSize: 2, renderLineHighlight: 'none',
        overviewRulerLanes: 0, folding: false, glyphMargin: false, lineDecorationsWidth: 6,
      });
      editor.current.onDidChangeModelContent(() => change.current?.(editor.current.getValue()));
      setReady(true);
    });
    return () => { disposed = true; editor.current?.dispose(); editor.current = null; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [language, readOnly]);

  useEffect(() => {
    const e = editor.current;
    if (e && e.getValue() !== value) e.setValue(value);
  }, [value]);

  return (
    <div className="code" style={{ height }}>
      <div ref={host} className="code-host" style={{ height, display: ready ? 'block' : 'none' }} data-testid={`code-${language}`} />
      {!ready && <textarea className="code-fallback" style={{ height }} value={value} readOnly={readOnly} onChange={(e) => onChange?.(e.target.value)} />}
    </div>
  );
}
