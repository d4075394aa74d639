// The chevron of a part that opens and closes: it turns to point down while open.
import { ChevronRight } from "lucide-react";

export function OpenChevron({ open, size, className = "" }: { open: boolean; size: number; className?: string }) {
  return <ChevronRight size={size} className={`transition-transform ${open ? "rotate-90" : ""} ${className}`} />;
}
