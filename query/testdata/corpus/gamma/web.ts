export interface Config {
  addr: string;
  timeoutMs: number;
}

export async function fetchJson<T>(url: string): Promise<T> {
  const res = await fetch(url);
  if (!res.ok) {
    throw new Error(`request failed: ${res.status}`);
  }
  return (await res.json()) as T;
}

export const DEFAULT_CONFIG: Config = { addr: ":8080", timeoutMs: 30000 };
