// Labels and ids that the connection and plugin editors derive for new records.

export function connectionSlug(label: string): string {
  const s = label
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return s || "conn";
}

// The host and port of an absolute URL, else the text itself.
export function hostOf(text: string): string {
  const t = text.trim();
  try {
    const host = new URL(t).host;
    return host || t;
  } catch {
    return t;
  }
}

// An empty name gives a label from the address, except for Anthropic, whose
// address field is hidden and may still hold another kind's text.
export function connectionLabel(kind: string, name: string, baseUrl: string): string {
  const n = name.trim();
  if (n) return n;
  if (kind === "anthropic") return "Anthropic";
  const host = hostOf(baseUrl);
  return kind === "ollama" ? `Ollama (${host})` : host;
}

// `base` when no record holds it yet, else the first of base+sep+2, +3, …:
// a new record never replaces a stored one that happens to share its name.
export function unusedId(base: string, taken: Iterable<string>, sep: string): string {
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}${sep}${n}`)) return `${base}${sep}${n}`;
}

export function connectionId(kind: string, label: string, taken: Iterable<string>): string {
  return unusedId(`${kind}-${connectionSlug(label)}`, taken, "-");
}

// The id the back end derives for a plugin saved without one: the name's
// slug (letters and digits of any script kept), "plugin" when it gives none,
// with "_" for "-".
export function pluginSlug(name: string): string {
  let out = "";
  let dash = false;
  for (const ch of name.trim()) {
    const ascii = ch.length === 1 && ch.charCodeAt(0) < 0x80;
    const keep = ascii ? /[A-Za-z0-9]/.test(ch) : /[\p{L}\p{N}]/u.test(ch);
    if (keep) {
      if (dash && out) out += "-";
      dash = false;
      out += ascii ? ch.toLowerCase() : ch;
    } else dash = true;
  }
  return (out || "plugin").replace(/-/g, "_");
}

export function pluginId(name: string, taken: Iterable<string>): string {
  return unusedId(pluginSlug(name), taken, "_");
}
