// Refreshes of one list may overlap: an answer is kept only when no later
// request's answer was kept already, so the last request wins, not the last
// answer.
export function latestWins() {
  let issued = 0;
  let kept = 0;
  return async function run<T>(request: () => Promise<T>, keep: (value: T) => void): Promise<void> {
    const seq = ++issued;
    const value = await request();
    if (seq > kept) {
      kept = seq;
      keep(value);
    }
  };
}
