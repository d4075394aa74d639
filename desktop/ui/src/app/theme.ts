import { useEffect, useState } from "react";

export type ThemePref = "light" | "dark" | "system";

const themeKey = "router.theme";

export function readTheme(): ThemePref {
  try {
    const v = localStorage.getItem(themeKey);
    return v === "light" || v === "dark" || v === "system" ? v : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(pref: ThemePref): void {
  const root = document.documentElement;
  if (pref === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", pref);
}

export function useTheme(): [ThemePref, (pref: ThemePref) => void] {
  const [pref, setPref] = useState<ThemePref>(readTheme);
  useEffect(() => {
    applyTheme(pref);
    try {
      localStorage.setItem(themeKey, pref);
    } catch {
      // A full or refused storage only loses the preference for next time.
    }
  }, [pref]);
  return [pref, setPref];
}
