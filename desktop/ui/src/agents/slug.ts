// The slug of an agent's name, as the back end names its default workspace
// folder: lower case, every run of other characters than a-z and 0-9 one "-",
// one leading and one trailing "-" dropped.
export function slug(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
}
