import { describe, expect, it } from "vitest";
import { panelPlace, panelWidth, readableWidth } from "./panelLayout";

describe("agent panel place", () => {
  it("stands beside while the conversation keeps a readable width, else folds and opens over it when asked", () => {
    const edge = panelWidth + readableWidth;
    const cases: [number, boolean, boolean, string][] = [
      [edge, true, false, "beside"],
      [edge, false, false, "hidden"],
      // The request to open it over the conversation does not apply where it fits.
      [edge, false, true, "hidden"],
      [edge - 1, true, false, "hidden"],
      [edge - 1, true, true, "over"],
      [edge - 1, false, true, "over"],
      // 760 px window less the 300 px sidebar.
      [460, true, false, "hidden"],
      [0, true, true, "over"],
    ];
    for (const [width, shown, asked, place] of cases) expect([width, shown, asked, panelPlace(width, shown, asked)]).toEqual([width, shown, asked, place]);
  });
});
