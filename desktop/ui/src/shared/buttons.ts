// The two button looks of the settings views: filled in the text colour, or outlined.
export const primaryButton =
  "flex items-center gap-1.5 rounded-lg bg-text px-3 py-1.5 text-[13px] font-medium text-bg disabled:opacity-40";
export const outlineButton =
  "flex items-center gap-1.5 rounded-lg border border-line px-3 py-1.5 text-[13px] hover:bg-hover disabled:opacity-40";
// A field that sits in a row at its own width (the shared `input` class
// always takes the full width).
export const inlineField =
  "rounded-[10px] border border-line bg-raised px-2.5 py-1.5 text-[13px] text-text outline-none focus:border-faint";
