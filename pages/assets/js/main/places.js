// How many places of a meeting match a search. The search answers at most
// six places per meeting; a meeting that reached that many is read whole and
// counted by the same rules (its title, the report's summary, points,
// decisions and open questions, each line's text, each note, each screen
// note; letter case ignored), so the count says how many there are.
import { invoke } from '../bridge.js';

export const PLACES_PER_MEETING = 6;

const texts = (list, pick) => (Array.isArray(list) ? list : []).map(pick);
const member = (o, k) => (o && typeof o === 'object' && !Array.isArray(o) ? o[k] : undefined);

// The places of one meeting's stored data (and its title) that hold `query`.
export function countPlaces(data, title, query) {
  const q = String(query).trim().toLowerCase();
  if (q.length < 2) return 0;
  const report = member(data, 'report');
  const places = [title, member(report, 'summary'),
    ...texts(member(data, 'lines'), (l) => member(l, 'text')),
    ...texts(member(data, 'notes'), (n) => member(n, 'text')),
    ...texts(member(data, 'screen'), (s) => member(s, 'note')),
    ...texts(member(report, 'points'), (p) => p),
    ...texts(member(report, 'decisions'), (p) => p),
    ...texts(member(report, 'open'), (p) => p)];
  return places.filter((text) => typeof text === 'string' && text.toLowerCase().includes(q)).length;
}

// Counts for the meetings whose hits reached the limit, by id; a meeting
// that cannot be read keeps the count of its hits.
export async function placeCounts(grouped, titles, query) {
  const counts = new Map();
  await Promise.all([...grouped].filter(([, hits]) => hits.length >= PLACES_PER_MEETING).map(async ([id, hits]) => {
    try {
      const data = await invoke('meeting_store_get', { id });
      counts.set(id, Math.max(hits.length, countPlaces(data, titles(id), query)));
    } catch (_) { /* the hits' own count stands */ }
  }));
  return counts;
}
