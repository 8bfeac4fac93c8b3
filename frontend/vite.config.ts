/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The bundle is embedded in the program and served from the app:// scheme, so every asset path is
// relative to the page and nothing is fetched from elsewhere.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false },
  // MapLibre starts its worker as a module worker.
  worker: { format: "es" },
  server: { port: 5173, strictPort: true },
  test: { environment: "jsdom", globals: true, include: ["src/**/*.test.{ts,tsx}"] },
});
