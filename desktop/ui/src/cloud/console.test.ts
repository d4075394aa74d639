import { describe, expect, it } from "vitest";
import { consolePath } from "./console";

describe("consolePath", () => {
  it.each([
    ["https://console.orvix.example/desktop-login?state=abc", "https://console.orvix.example", "/desktop-login?state=abc"],
    ["https://console.orvix.example/desktop-login", "https://console.orvix.example/", "/desktop-login"],
    ["https://console.orvix.example.evil/desktop-login", "https://console.orvix.example", null],
    ["https://console.orvix.example@evil.test/x", "https://console.orvix.example", null],
    ["http://console.orvix.example/x", "https://console.orvix.example", null],
    ["https://console.orvix.example:8443/x", "https://console.orvix.example", null],
    ["https://h.example/app/login", "https://h.example/app", "/login"],
    ["https://h.example/application/login", "https://h.example/app", null],
    ["not a url", "https://console.orvix.example", null],
  ])("%s under %s", (url, base, path) => expect(consolePath(url, base)).toBe(path));
});
