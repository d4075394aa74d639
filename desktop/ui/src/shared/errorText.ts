// The message of any thrown value: an Error's own text, else the value as
// text (the bridge and the HTTP client reject with either). Every view and
// client that shows or forwards a failure words it through this one.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
