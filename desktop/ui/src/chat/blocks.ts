// Cuts Markdown into top-level blocks that parse the same alone as together:
// at a blank line outside a code fence that is followed by a line that does
// not continue the block above (no indent). Texts with footnotes or link
// definitions, which refer across blocks, are left whole.
const fence = /^ {0,3}(`{3,}|~{3,})/;
const crossReference = /\[\^[^\]]*\]|^ {0,3}\[[^\]]+\]:/m;

export function splitBlocks(text: string): string[] {
  if (crossReference.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let start = 0;
  let open: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const f = fence.exec(line);
    if (f) {
      if (open === null) open = f[1][0];
      else if (f[1][0] === open) open = null;
      continue;
    }
    if (open !== null || line.trim() !== "") continue;
    const next = lines[i + 1];
    if (next === undefined || next.trim() === "" || /^\s/.test(next)) continue;
    blocks.push(lines.slice(start, i).join("\n").replace(/\n+$/, ""));
    start = i + 1;
  }
  blocks.push(lines.slice(start).join("\n"));
  return blocks.filter((b, i) => b.trim() !== "" || (i === blocks.length - 1 && blocks.length === 1));
}

// Joins consecutive blocks into pieces of about `size` characters: a short
// message stays one piece, a long reply becomes pieces that stop changing
// once the text has grown past them.
export function markdownPieces(text: string, size = 2000): string[] {
  const pieces: string[] = [];
  let current: string | null = null;
  for (const block of splitBlocks(text)) {
    if (current === null) current = block;
    else if (current.length >= size) {
      pieces.push(current);
      current = block;
    } else current += "\n\n" + block;
  }
  pieces.push(current ?? "");
  return pieces;
}
