import { createRoot } from "react-dom/client";
import "./index.css";
import { apiReady } from "./api";
import { AppRoot } from "./app/AppRoot";
import { applyTheme, readTheme } from "./app/theme";

// Before anything renders, so the first paint is already in the chosen theme.
applyTheme(readTheme());

createRoot(document.getElementById("root")!).render(<AppRoot apiReady={apiReady} />);
