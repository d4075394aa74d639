import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build goes to dist/ beside this file unless the build system names
// another folder (CMake builds into its own tree).
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: process.env.HALVANE_UI_OUT || "dist",
    emptyOutDir: true,
    // No inline data URLs: the window's content policy serves only files.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    // A guard against a hang, not a measure: on a loaded machine the longer
    // cases take many times their usual second.
    testTimeout: 120_000,
  },
});
