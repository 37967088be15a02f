declare module 'monaco-editor/esm/vs/editor/edcore.main' {
  const monaco: typeof import('monaco-editor');
  export = monaco;
}
declare module 'monaco-editor/esm/vs/language/json/monaco.contribution';
declare module 'monaco-editor/esm/vs/basic-languages/*';
declare module 'monaco-editor/esm/vs/editor/editor.worker?worker' {
  const W: new () => Worker;
  export default W;
}
declare module 'monaco-editor/esm/vs/language/json/json.worker?worker' {
  const W: new () => Worker;
  export default W;
}
