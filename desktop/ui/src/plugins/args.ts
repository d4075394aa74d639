// A plugin's argument list as one editable line, and back.

// Each token is a double-quoted string (backslash keeps the next character),
// a single-quoted literal, or a run of non-blank characters, tried in that
// order where the token starts.
const token = /"((?:[^"\\]|\\[\s\S])*)"|'([^']*)'|(\S+)/y;

export function splitArgs(line: string): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < line.length) {
    if (/\s/.test(line[i])) {
      i++;
      continue;
    }
    token.lastIndex = i;
    const m = token.exec(line);
    if (!m) break; // cannot happen: a non-blank character always starts a bare token
    if (m[1] !== undefined) out.push(m[1].replace(/\\([\s\S])/g, "$1"));
    else if (m[2] !== undefined) out.push(m[2]);
    else out.push(m[3]);
    i = token.lastIndex;
  }
  return out;
}

// The line splitArgs reads back as the same list: arguments with blanks are
// written as JSON strings, and an empty argument as "" so that it is not lost.
export function joinArgs(args: string[]): string {
  return args.map((a) => (a === "" || /\s/.test(a) ? JSON.stringify(a) : a)).join(" ");
}
