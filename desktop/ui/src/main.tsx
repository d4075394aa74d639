import { createRoot } from "react-dom/client";
import "./index.css";
import { apiReady } from "./api";
import { AppRoot } from "./AppRoot";
import { applyTheme, readTheme } from "./theme";

// Before anything renders, so the first paint is already in the chosen theme.
applyTheme(readTheme());

createRoot(document.getElementById("root")!).render(<AppRoot apiReady={apiReady} />);
