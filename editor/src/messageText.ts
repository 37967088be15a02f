// A notice's content may hold HTML. It is shown as text, never as markup: its line breaks as
// lines, its links as links, and a link to one of the editor's own pages (a run, an approval, a
// form, a workflow) as a route that opens in the editor.

export interface MessageLink { label: string; route?: string; href?: string }

const ROUTE = /#(\/(?:execution\/\d+\/\w+\/\w+|workflow\/\d+|approvals|forms|form_inst\?[^"'\s<]*|form\?[^"'\s<]*))/;

const decode = (t: string) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&nbsp;/g, ' ').replace(/&amp;/g, '&');

export function linkOf(url: string, label = url): MessageLink | null {
  const route = url.match(ROUTE);
  if (route) return { label, route: route[1] };
  if (/^https?:\/\//i.test(url)) return { label, href: url };
  return null;
}

// The text lines (tags removed) and the links, in order of appearance, without repeats.
export function readMessage(html: string): { lines: string[]; links: MessageLink[] } {
  const content = html.replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, '');
  const links: MessageLink[] = [];
  const seen = new Set<string>();
  const add = (l: MessageLink | null) => {
    const key = l && (l.route ?? l.href)!;
    if (l && !seen.has(key!)) { seen.add(key!); links.push(l); }
  };
  const anchors = /<a\b[^>]*\bhref\s*=\s*("([^"]*)"|'([^']*)')[^>]*>([\s\S]*?)<\/a>/gi;
  let m;
  while ((m = anchors.exec(content))) add(linkOf(decode(m[2] ?? m[3] ?? ''), decode(m[4].replace(/<[^>]*>/g, '')).trim() || undefined));
  const text = decode(content.replace(/<br\s*\/?>/gi, '\n').replace(/<\/(p|div|li)>/gi, '\n').replace(/<[^>]*>/g, ''));
  for (const u of text.match(/https?:\/\/[^\s<>"']+|#\/[^\s<>"']+/g) ?? []) add(linkOf(u));
  const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
  return { lines, links };
}
