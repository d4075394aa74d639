// The agent picture's pixel font and the rules that pick its glyph (or a
// pattern from the name) and the one block drawn in the agent's colour.
import type { Agent } from "../api/types";

export const avatarGlyphs: Record<string, string[]> = {
  A: [".##.", "#..#", "####", "#..#", "#..#"],
  B: ["###.", "#..#", "###.", "#..#", "###."],
  C: [".###", "#...", "#...", "#...", ".###"],
  D: ["###.", "#..#", "#..#", "#..#", "###."],
  E: ["####", "#...", "###.", "#...", "####"],
  F: ["####", "#...", "###.", "#...", "#..."],
  G: [".###", "#...", "#.##", "#..#", ".###"],
  H: ["#..#", "#..#", "####", "#..#", "#..#"],
  I: ["####", ".##.", ".##.", ".##.", "####"],
  J: ["...#", "...#", "...#", "#..#", ".##."],
  K: ["#..#", "#.#.", "##..", "#.#.", "#..#"],
  L: ["#...", "#...", "#...", "#...", "####"],
  M: ["#..#", "####", "####", "#..#", "#..#"],
  N: ["#..#", "##.#", "#.##", "#..#", "#..#"],
  O: [".##.", "#..#", "#..#", "#..#", ".##."],
  P: ["###.", "#..#", "###.", "#...", "#..."],
  Q: [".##.", "#..#", "#..#", "#.##", ".###"],
  R: ["###.", "#..#", "###.", "#.#.", "#..#"],
  S: [".###", "#...", ".##.", "...#", "###."],
  T: ["####", ".##.", ".##.", ".##.", ".##."],
  U: ["#..#", "#..#", "#..#", "#..#", ".##."],
  V: ["#..#", "#..#", "#..#", ".##.", ".##."],
  W: ["#..#", "#..#", "####", "####", "#..#"],
  X: ["#..#", "#..#", ".##.", "#..#", "#..#"],
  Y: ["#..#", "#..#", ".##.", ".##.", ".##."],
  Z: ["####", "...#", ".##.", "#...", "####"],
  "0": [".##.", "#.##", "##.#", "#..#", ".##."],
  "1": [".##.", "###.", ".##.", ".##.", "####"],
  "2": ["###.", "...#", ".##.", "#...", "####"],
  "3": ["###.", "...#", ".##.", "...#", "###."],
  "4": ["#..#", "#..#", "####", "...#", "...#"],
  "5": ["####", "#...", "###.", "...#", "###."],
  "6": [".##.", "#...", "###.", "#..#", ".##."],
  "7": ["####", "...#", "..#.", ".#..", ".#.."],
  "8": [".##.", "#..#", ".##.", "#..#", ".##."],
  "9": [".##.", "#..#", ".###", "...#", ".##."],
};

export const avatarColours = ["#305AFF", "#F5B83D", "#3ECF8E", "#2DD4BF", "#F06A6A", "#8B7BFF", "#FF7AC6", "#A2A6B0"];

function firstGlyph(text: string): string | null {
  for (const ch of text.toUpperCase()) if (Object.hasOwn(avatarGlyphs, ch)) return ch;
  return null;
}

export function avatarGlyph(agent: Pick<Agent, "name" | "avatar">): string {
  const chosen = agent.avatar.startsWith("glyph:") ? agent.avatar.slice(6) : "";
  return firstGlyph(chosen) ?? firstGlyph(agent.name) ?? "?";
}

// Five rows of four cells, "#" filled.
export function avatarPattern(agent: Pick<Agent, "name" | "avatar">): string[] {
  const glyph = avatarGlyph(agent);
  if (glyph !== "?") return avatarGlyphs[glyph];
  let h = 7;
  for (const ch of agent.name) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  const rows: string[] = [];
  for (let r = 0; r < 5; r++) {
    const a = (h >>> (2 * r)) & 1 ? "#" : ".";
    const b = (h >>> (2 * r + 1)) & 1 ? "#" : ".";
    rows.push(a + b + b + a);
  }
  return rows;
}

// The filled cell nearest the grid's centre, first in reading order on a tie.
export function pinnedBlock(rows: string[]): { row: number; col: number } | null {
  let best: { row: number; col: number } | null = null;
  let bestDistance = Infinity;
  rows.forEach((line, row) => {
    [...line].forEach((cell, col) => {
      if (cell !== "#") return;
      const d = (col - 1.5) ** 2 + (row - 2) ** 2;
      if (d < bestDistance - 1e-9) {
        best = { row, col };
        bestDistance = d;
      }
    });
  });
  return best;
}
