import { describe, expect, it } from "vitest";
import { agentFromTemplate, toggleTool } from "./agents";
import { agentDepartments, filterCatalogue, rolesOf } from "./catalogue";
import { slug } from "./slug";

const save = "Save finished work as files in your workspace (e.g. drafts/, reports/) and give their paths.";
const noSend = "You can't send emails or messages yourself: write drafts for the user to review and send.";
const all = agentDepartments.flatMap(rolesOf);
const listed = (filter: string | null, q: string) =>
  filterCatalogue(filter, q).map((s) => [s.department.name, s.roles.map((r) => r.name)]);

describe("the role catalogue", () => {
  it("holds 32 uniquely named roles whose colours cover every agent colour", () => {
    expect(agentDepartments).toHaveLength(11);
    expect(all).toHaveLength(32);
    expect(new Set(all.map((r) => r.name)).size).toBe(32);
    expect(new Set(agentDepartments.map((d) => d.color)).size).toBe(8);
  });

  it("ends each instruction text as its role requires", () => {
    const own = all.filter((r) => !r.instructions.endsWith(save) && !r.instructions.endsWith(noSend)).map((r) => r.name);
    expect(own).toEqual([
      "Coder", "Code Reviewer", "DevOps Engineer", "QA Engineer", "Data Analyst", "UX Writer",
      "Expense Manager", "Financial Analyst", "Contract Reviewer", "Operations Manager",
    ]);
    expect(all.filter((r) => r.instructions.endsWith(noSend)).map((r) => r.name)).toEqual(["Customer Support"]);
    for (const r of all) expect(r.instructions).not.toMatch(/^\n|\n$|\n\n/);
  });

  it("hands out copies: changing a hired agent's tools leaves the catalogue alone", () => {
    const coder = agentFromTemplate(rolesOf(agentDepartments[1])[0]);
    expect(coder).toMatchObject({ name: "Coder", role: "Software engineer", color: "#8B7BFF", department: "Engineering", id: "", model: null });
    expect(coder.tools).toEqual(["files", "terminal", "web"]);
    coder.tools.push("office");
    expect(agentDepartments[1].agents[0].tools).toEqual(["files", "terminal", "web"]);
  });
});

describe("filterCatalogue", () => {
  it("matches names, role lines, descriptions and department names, and the department filter", () => {
    expect(listed(null, " LEGAL ")).toEqual([["Legal", ["Contract Reviewer", "Compliance Officer"]]]);
    expect(listed(null, "review")).toEqual([
      ["Engineering", ["Code Reviewer"]],
      ["Sales", ["Customer Success"]],
      ["Legal", ["Contract Reviewer"]],
    ]);
    expect(listed(null, "coder")).toEqual([["Engineering", ["Coder"]]]);
    expect(listed("Engineering", "")).toEqual([["Engineering", ["Coder", "Code Reviewer", "DevOps Engineer", "QA Engineer"]]]);
    expect(listed("Legal", "coder")).toEqual([]);
    expect(listed(null, "no such role")).toEqual([]);
    expect(filterCatalogue(null, "")).toHaveLength(11);
  });
});

describe("editor helpers", () => {
  it("slugs names as the back end names workspace folders", () => {
    for (const [name, want] of [["Chief of Staff", "chief-of-staff"], ["R&D (EU)", "r-d-eu"], ["My  Agent!", "my-agent"], ["agent", "agent"]])
      expect(slug(name)).toBe(want);
  });

  it("moves a switched-on tool to the end and drops every copy of a switched-off one", () => {
    expect(toggleTool(["files", "web", "office"], "web", true)).toEqual(["files", "office", "web"]);
    expect(toggleTool(["files", "web", "files"], "files", false)).toEqual(["web"]);
  });
});
