// The line under a reply that names the model it went to; it opens the
// reply's run timeline.
import { useState } from "react";
import { Pin, TriangleAlert } from "lucide-react";
import { categories } from "../shared/constants";
import type { UiMessage } from "./streams";
import { RunTimeline } from "./RunTimeline";
import { OpenChevron } from "../shared/OpenChevron";

export function RouteLine({ msg }: { msg: UiMessage }) {
  const [open, setOpen] = useState(false);
  const route = msg.route;
  if (!route) return null;
  const category =
    !route.pinned && route.classification ? categories.find((c) => c.key === route.classification?.category) : undefined;
  const warn = (msg.fallbacks?.length ?? 0) > 0 || route.reason.includes("fell back");
  return (
    <div className="text-[12px] text-faint">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1 hover:text-muted"
      >
        {route.pinned && <Pin size={12} aria-label="Pinned" />}
        <span>
          {msg.streaming ? "working with" : "via"} <span className="text-muted">{route.chosen_name}</span>
          {category && ` · ${category.label}`}
        </span>
        {warn && <TriangleAlert size={12} className="text-warn" aria-label="Fell back" />}
        <OpenChevron open={open} size={12} />
      </button>
      {open && (
        <div className="mt-2">
          <RunTimeline msg={msg} />
        </div>
      )}
    </div>
  );
}
