// Dialogs, menus and pickers drawn over the page. Escape closes the topmost
// of them only: each open layer takes its place on one stack, so a model
// picker open inside the agent editor closes before the editor does. A modal
// keeps the keyboard focus inside itself.
import { useEffect, useRef, type RefObject } from "react";

const stack: { close: () => void }[] = [];
let listening = false;

function onKey(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.defaultPrevented || stack.length === 0) return;
  // An input method composing text uses Escape itself.
  if (e.isComposing) return;
  e.preventDefault();
  e.stopPropagation();
  stack[stack.length - 1].close();
}

// While `open`, Escape calls `close` unless a layer opened later is still open.
export function useEscape(open: boolean, close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const layer = { close: () => latest.current() };
    stack.push(layer);
    if (!listening) {
      document.addEventListener("keydown", onKey, true);
      listening = true;
    }
    return () => {
      const i = stack.indexOf(layer);
      if (i >= 0) stack.splice(i, 1);
    };
  }, [open]);
}

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function inside(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusable)].filter((el) => !el.hidden && el.getClientRects().length > 0);
}

// Tab and Shift+Tab cycle within the modal; focus that lands outside it (a
// click on the backdrop, a script) is brought back; when the modal closes the
// focus returns to where it was before.
export function useFocusTrap(ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!root.contains(document.activeElement)) (inside(root)[0] ?? root).focus();
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const list = inside(root);
      if (list.length === 0) {
        e.preventDefault();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const at = document.activeElement;
      if (e.shiftKey && (at === first || !root.contains(at))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !root.contains(at))) {
        e.preventDefault();
        first.focus();
      }
    };
    const focusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !root.contains(e.target)) (inside(root)[0] ?? root).focus();
    };
    document.addEventListener("keydown", key, true);
    document.addEventListener("focusin", focusIn);
    return () => {
      document.removeEventListener("keydown", key, true);
      document.removeEventListener("focusin", focusIn);
      if (before && before.isConnected) before.focus();
    };
  }, [ref]);
}
