// The hire view: the catalogue's roles by department, one to pick or a whole
// department to hire at once.
import { useEffect, useRef, useState } from "react";
import { Briefcase, CalendarClock, FilePen, Globe, LoaderCircle, Plus, Search, SquareTerminal, Users } from "lucide-react";
import { agentDepartments, filterCatalogue, type RoleEntry, type ToolKey } from "./catalogue";
import { AgentAvatar } from "./AgentAvatar";

export const toolGroupIcons: Record<ToolKey, typeof Globe> = {
  files: FilePen,
  terminal: SquareTerminal,
  web: Globe,
  routines: CalendarClock,
  office: Briefcase,
};

export function FilterChip({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: string }) {
  return (
    <button
      aria-pressed={selected}
      className={`rounded-full border border-line px-3 py-1 text-sm ${selected ? "bg-text text-bg" : "bg-raised text-text hover:bg-hover"}`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export interface RoleCatalogueProps {
  hired: Set<string>;
  onPick: (entry: RoleEntry | null) => void;
  onHireDepartment: (entries: RoleEntry[]) => Promise<void>;
}

export function RoleCatalogue({ hired, onPick, onHireDepartment }: RoleCatalogueProps) {
  const [filter, setFilter] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [hiring, setHiring] = useState<string | null>(null);
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => box.current?.focus(), []);

  const sections = filterCatalogue(filter, search);
  const hireAll = async (name: string, entries: RoleEntry[]) => {
    setHiring(name);
    try {
      await onHireDepartment(entries);
    } finally {
      setHiring(null);
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex flex-col gap-3 px-5 pb-3">
        <label className="flex items-center gap-2 rounded-lg border border-line px-3 py-2 text-muted">
          <Search size={15} />
          <input
            ref={box}
            className="min-w-0 flex-1 bg-transparent text-text outline-none placeholder:text-faint"
            placeholder="Search roles, e.g. marketing, contracts, code review"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <div className="flex flex-wrap gap-1.5">
          <FilterChip selected={filter === null} onClick={() => setFilter(null)}>
            All
          </FilterChip>
          {agentDepartments.map((d) => (
            <FilterChip key={d.name} selected={filter === d.name} onClick={() => setFilter(d.name)}>
              {d.name}
            </FilterChip>
          ))}
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 pb-5">
        {search === "" && filter === null && (
          <button
            className="mb-5 flex w-full items-center gap-3 rounded-xl border border-dashed border-line p-3 text-left hover:bg-hover/50"
            onClick={() => onPick(null)}
          >
            <span className="flex size-10 items-center justify-center rounded-lg bg-hover">
              <Plus size={18} />
            </span>
            <span>
              <span className="block font-medium">Start from scratch</span>
              <span className="block text-sm text-muted">Name it, give it instructions and choose its tools.</span>
            </span>
          </button>
        )}
        {sections.length === 0 && (
          <p className="py-10 text-center text-muted">No agents match “{search}”.</p>
        )}
        {sections.map(({ department, roles }) => {
          const unhired = roles.filter((e) => !hired.has(e.name));
          return (
            <section key={department.name} className="mb-5" aria-label={department.name}>
              <div className="mb-2 flex items-center gap-2">
                <h3 className="shrink-0 text-sm font-semibold">{department.name}</h3>
                <span className="min-w-0 flex-1 truncate text-xs text-faint">{department.blurb}</span>
                {unhired.length > 1 && (
                  <button
                    className="flex shrink-0 items-center gap-1.5 rounded-full border border-line px-2.5 py-1 text-xs hover:bg-hover disabled:opacity-50"
                    disabled={hiring !== null}
                    onClick={() => hireAll(department.name, unhired)}
                  >
                    {hiring === department.name ? <LoaderCircle size={13} className="animate-spin" /> : <Users size={13} />}
                    Hire all {unhired.length}
                  </button>
                )}
              </div>
              <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
                {roles.map((e) => (
                  <button
                    key={e.name}
                    data-role-card={e.name}
                    className="flex gap-3 rounded-xl border border-line p-3 text-left hover:bg-hover/50"
                    onClick={() => onPick(e)}
                  >
                    <AgentAvatar agent={{ name: e.name, avatar: "", color: e.color }} size={40} />
                    <span className="min-w-0 flex-1">
                      <span className="flex items-center gap-1.5">
                        <span className="truncate font-medium">{e.name}</span>
                        {hired.has(e.name) && (
                          <span className="shrink-0 rounded bg-hover px-1.5 text-[11px] text-muted">hired</span>
                        )}
                      </span>
                      <span className="block truncate text-sm text-muted">{e.role}</span>
                      <span className="line-clamp-2 text-xs text-faint">{e.description}</span>
                      <span className="mt-1.5 flex flex-wrap gap-1">
                        {e.tools.map((t) => {
                          const Icon = toolGroupIcons[t];
                          return (
                            <span key={t} title={t} className="inline-flex items-center gap-1 rounded bg-hover px-1.5 py-0.5 text-[11px] text-muted">
                              <Icon size={12} /> {t}
                            </span>
                          );
                        })}
                      </span>
                    </span>
                  </button>
                ))}
              </div>
            </section>
          );
        })}
      </div>
    </div>
  );
}
