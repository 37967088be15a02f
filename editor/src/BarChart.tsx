import { useEffect, useRef, useState } from 'react';

// A stacked bar chart of runs per day (done below, error on top), drawn as SVG in the pixels of
// its box (measured, so text keeps its size), a few round ticks, a label for about every eighth day, and the hovered day read out.
// With a unit it charts one figure per day (the "done" series), read out in that unit.
export interface DaySeries { dates: string[]; done: number[]; error: number[] }

const H = 200, LEFT = 36, BOTTOM = 22, TOP = 10;

// The smallest 1, 2 or 5 times a power of ten at or above n (at least 1).
export function niceCeil(n: number): number {
  if (n <= 1) return 1;
  const p = 10 ** Math.floor(Math.log10(n));
  for (const m of [1, 2, 5, 10]) if (m * p >= n) return m * p;
  return 10 * p;
}

export function BarChart({ series, unit }: { series: DaySeries; unit?: string }) {
  const [hover, setHover] = useState<number | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const [W, setW] = useState(760);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const seen = new ResizeObserver(() => setW(Math.max(240, el.clientWidth)));
    seen.observe(el);
    return () => seen.disconnect();
  }, []);
  const n = series.dates.length;
  const top = niceCeil(Math.max(0, ...series.done.map((d, i) => d + (series.error[i] ?? 0))));
  const ticks = top <= 4 ? Array.from({ length: top + 1 }, (_, i) => i) : [0, top / 4, top / 2, (3 * top) / 4, top];
  const plotW = W - LEFT - 8, plotH = H - TOP - BOTTOM;
  const step = n ? plotW / n : plotW;
  const bar = Math.max(1, Math.min(22, step * 0.6));
  const y = (v: number) => TOP + plotH - (v / top) * plotH;
  const every = Math.max(1, Math.ceil(n / Math.max(2, Math.floor(W / 90))));
  const shown = hover ?? n - 1;

  return (
    <div className="chart" data-testid="daily-chart" ref={box}>
      <div className="chart-readout muted small">
        {n > 0 && shown >= 0 ? <>
          <b>{series.dates[shown]}</b>: <span className="k-done">{series.done[shown]} {unit ?? 'done'}</span>{!unit && <>, <span className="k-error">{series.error[shown]} failed</span></>}
        </> : 'No days in this range'}
      </div>
      <svg width={W} height={H} viewBox={`0 0 ${W} ${H}`} role="img" aria-label={unit ? `${unit} per day` : 'Runs per day'} onMouseLeave={() => setHover(null)}>
        {ticks.map((t) => (
          <g key={t}>
            <line x1={LEFT} x2={W - 8} y1={y(t)} y2={y(t)} className="grid" />
            <text x={LEFT - 6} y={y(t) + 4} className="axis" textAnchor="end">{Number.isInteger(t) ? t : t.toFixed(1)}</text>
          </g>
        ))}
        {series.dates.map((d, i) => {
          const x = LEFT + i * step + (step - bar) / 2;
          const done = series.done[i] ?? 0, error = series.error[i] ?? 0;
          return (
            <g key={d} onMouseEnter={() => setHover(i)} className={hover === i ? 'on' : ''}>
              <rect x={LEFT + i * step} y={TOP} width={step} height={plotH} className="hit" />
              {done > 0 && <rect x={x} y={y(done)} width={bar} height={y(0) - y(done)} className="b-done" rx={2} />}
              {error > 0 && <rect x={x} y={y(done + error)} width={bar} height={y(done) - y(done + error)} className="b-error" rx={2} />}
              {(i % every === 0 || i === n - 1) && (n - 1 - i >= every / 2 || i === n - 1) &&
                <text x={LEFT + i * step + step / 2} y={H - 6} className="axis" textAnchor="middle">{d.slice(5)}</text>}
              <title>{unit ? `${d}: ${done} ${unit}` : `${d}: ${done} done, ${error} failed`}</title>
            </g>
          );
        })}
      </svg>
    </div>
  );
}

// One figure of a page's head row ("…" while it loads).
export function Stat({ label, value, className = '', testid }: { label: string; value: number | string | null; className?: string; testid?: string }) {
  return <div className="card kpi"><div className="muted small">{label}</div><div className={`kpi-value ${className}`} data-testid={testid}>{value ?? '…'}</div></div>;
}
