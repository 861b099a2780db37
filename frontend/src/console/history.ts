// The last queries run in the console, kept in this browser's local storage
// only: newest first, no duplicates, at most HISTORY_SIZE.

export const HISTORY_KEY = 'holmvik-vantrel-app.console.history';
export const HISTORY_SIZE = 10;

export interface HistoryEntry {
  query: string;
  variables: string;
}

function isEntry(v: unknown): v is HistoryEntry {
  const e = v as HistoryEntry;
  return typeof v === 'object' && v !== null && typeof e.query === 'string' && typeof e.variables === 'string';
}

// A storage the browser refuses (private mode, quota, disabled) or an entry
// written by something else reads as no history.
export function loadHistory(storage: Storage = window.localStorage): HistoryEntry[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(HISTORY_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter(isEntry).slice(0, HISTORY_SIZE) : [];
  } catch {
    return [];
  }
}

// The list with entry in front; stored as well (best effort).
export function rememberQuery(
  history: HistoryEntry[],
  entry: HistoryEntry,
  storage: Storage = window.localStorage
): HistoryEntry[] {
  const next = [entry, ...history.filter((h) => h.query !== entry.query || h.variables !== entry.variables)].slice(
    0,
    HISTORY_SIZE
  );
  try {
    storage.setItem(HISTORY_KEY, JSON.stringify(next));
  } catch {
    // Not kept across visits, still shown in this one.
  }
  return next;
}

export function clearHistory(storage: Storage = window.localStorage): void {
  try {
    storage.removeItem(HISTORY_KEY);
  } catch {
    // Nothing to do.
  }
}
