// What the composer sends: the rule for when a message can go, the text an
// attachment alone is sent with, and how chosen files are sorted into
// images, files and refusals.

export const fileLimit = 25 * 1024 * 1024;

export const fileOnlyText = "See the attached file.";

// The text to send, or null when nothing can be sent: a file alone is
// enough, images alone are not.
export function outgoingText(typed: string, files: number): string | null {
  const text = typed.trim();
  if (text !== "") return text;
  if (files > 0) return fileOnlyText;
  return null;
}

// The image types the models are sent as pictures (the back end tells them
// apart by their first bytes); any other file, an SVG too, goes as a file.
const pictureTypes = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

export interface Chosen {
  name: string;
  size: number;
  type: string;
}

export function sortChosen<T extends Chosen>(chosen: T[]): { images: T[]; files: T[]; error: string | null } {
  const refused = chosen.filter((f) => f.size > fileLimit);
  const kept = chosen.filter((f) => f.size <= fileLimit);
  return {
    images: kept.filter((f) => pictureTypes.has(f.type.toLowerCase())),
    files: kept.filter((f) => !pictureTypes.has(f.type.toLowerCase())),
    error: refused.length ? `${refused.map((f) => f.name).join(", ")}: files are limited to 25 MB` : null,
  };
}

// The Base64 part of a data URL (empty when it has none).
export function base64Of(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma < 0 ? "" : dataUrl.slice(comma + 1);
}

// The media type of an image from its first bytes, as the back end reads it.
export function imageMediaType(base64: string): string {
  if (base64.startsWith("iVBORw0KGgo")) return "image/png";
  if (base64.startsWith("/9j/")) return "image/jpeg";
  if (base64.startsWith("R0lGOD")) return "image/gif";
  if (base64.startsWith("UklGR") && base64.slice(12, 16) === "RUJQ") return "image/webp";
  return "image/png";
}

export function imageDataUrl(base64: string): string {
  return `data:${imageMediaType(base64)};base64,${base64}`;
}
