import { useCallback, useEffect, useState } from 'react';
import { call, fmtTime } from './api';

interface DaemonProcess { id: number; pid: number; lastHeartTime: string; scriptFilename: string; createAt: string }
interface DaemonItem { workflowId: number; name: string; runningProNum: number; enable: boolean; runningProList: DaemonProcess[]; hasRunningPro: boolean }
interface SocketItem { id: number; workflowId: number; name: string; events: string; host: string; port: string; type: string; enabled: boolean }

// The daemon workflows with their running script processes (start and stop them), and the
// socket listeners of socket workflows.
export function Daemons({ go }: { go: (h: string) => void }) {
  const [daemons, setDaemons] = useState<DaemonItem[]>([]);
  const [sockets, setSockets] = useState<SocketItem[]>([]);
  const [error, setError] = useState('');

  const load = useCallback(async () => {
    try {
      const [d, s] = await Promise.all([
        call<{ list: DaemonItem[] | null }>('/workflow/daemon_list', {}),
        call<{ list: SocketItem[] | null }>('/workflow/socket_list', { limit: 100 }),
      ]);
      setDaemons(d.list ?? []);
      setSockets(s.list ?? []);
      setError('');
    } catch (e: any) {
      setError(e.message);
    }
  }, []);
  useEffect(() => {
    load();
    const t = setInterval(load, 2000);  // heartbeats come every few seconds
    return () => clearInterval(t);
  }, [load]);

  const act = async (path: string, d: DaemonItem) => {
    try {
      await call(path, { workflowId: d.workflowId });
    } catch (e: any) {
      setError(e.message);
    }
    load();
  };

  return (
    <div className="page" data-testid="daemons">
      <div className="page-head"><h2>Daemons</h2></div>
      {error && <div className="error-box" role="alert">{error}</div>}
      <table className="list" data-testid="daemon-list">
        <thead><tr><th>Workflow</th><th>Enabled</th><th>Running processes</th><th /></tr></thead>
        <tbody>
          {daemons.map((d) => (
            <tr key={d.workflowId}>
              <td><a className="name" href={`#/workflow/${d.workflowId}`} onClick={(e) => { e.preventDefault(); go(`/workflow/${d.workflowId}`); }}>{d.name || '(no name)'}</a></td>
              <td>{d.enable ? 'yes' : 'no'}</td>
              <td data-testid={`daemon-running-${d.workflowId}`}>
                <span className="count">{d.runningProNum}</span>
                {d.runningProList.map((p) => (
                  <div key={p.id} className="muted small">pid {p.pid} · heartbeat {fmtTime(p.lastHeartTime)} · {p.scriptFilename}</div>
                ))}
              </td>
              <td className="actions">
                <button className="ghost" onClick={() => act('/daemon/start', d)}>Start</button>
                <button className="ghost danger" onClick={() => act('/daemon/stop', d)}>Stop</button>
              </td>
            </tr>
          ))}
          {daemons.length === 0 && <tr><td colSpan={4} className="empty">No daemon workflows.</td></tr>}
        </tbody>
      </table>
      <h3>Socket listeners</h3>
      <table className="list" data-testid="socket-list">
        <thead><tr><th>Workflow</th><th>Type</th><th>Address</th><th>Events</th><th>Enabled</th></tr></thead>
        <tbody>
          {sockets.map((s) => (
            <tr key={s.id}>
              <td><a className="name" href={`#/workflow/${s.workflowId}`}>{s.name || '(no name)'}</a></td>
              <td>{s.type}</td>
              <td>{s.host}:{s.port}</td>
              <td>{s.events}</td>
              <td>{s.enabled ? 'yes' : 'no'}</td>
            </tr>
          ))}
          {sockets.length === 0 && <tr><td colSpan={5} className="empty">No socket workflows.</td></tr>}
        </tbody>
      </table>
    </div>
  );
}
