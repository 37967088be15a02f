import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
// The graph library's styles stay in the page's first style sheet, before ours, which override
// some of them (the canvas code itself comes in a chunk of its own).
import '@xyflow/react/dist/style.css';
import './styles.css';

createRoot(document.getElementById('root')!).render(<StrictMode><App /></StrictMode>);
