// Whether a sign-in link points into the cloud console, by parsed origin:
// a text prefix would also accept "https://console.x.evil/…".
export function consolePath(url: string, consoleUrl: string): string | null {
  let target: URL;
  let base: URL;
  try {
    target = new URL(url);
    base = new URL(consoleUrl);
  } catch {
    return null;
  }
  if (target.origin !== base.origin) return null;
  const root = base.pathname.replace(/\/+$/, "");
  const rest = target.pathname + target.search + target.hash;
  if (root && rest !== root && !rest.startsWith(`${root}/`)) return null;
  return rest.slice(root.length) || "/";
}
