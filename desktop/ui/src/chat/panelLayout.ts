// Where the agent panel goes. Beside the conversation it takes a fixed
// width; when that would leave the conversation narrower than a readable
// measure, the panel folds away by itself and, when the user asks for it,
// opens over the conversation instead.
export const panelWidth = 330;
export const readableWidth = 440;

export type PanelPlace = "beside" | "over" | "hidden";

// `shown` is the stored preference (it applies where there is room);
// `askedOver` whether the user opened the panel while there is none.
export function panelPlace(screenWidth: number, shown: boolean, askedOver: boolean): PanelPlace {
  if (hasRoomBeside(screenWidth)) return shown ? "beside" : "hidden";
  return askedOver ? "over" : "hidden";
}

export function hasRoomBeside(screenWidth: number): boolean {
  return screenWidth >= panelWidth + readableWidth;
}
