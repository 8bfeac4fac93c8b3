import { describe, expect, it } from "vitest";
import {
  classify_update_error,
  UPDATE_NETWORK_MESSAGE as NETWORK,
  UPDATE_NO_PLATFORM_MESSAGE as NO_PLATFORM,
  UPDATE_SIGNATURE_MESSAGE as SIGNATURE,
} from "./classifyUpdateError";

describe("classify_update_error", () => {
  it.each([
    // rule 1: connection
    ["network error (curl): Timeout was reached: Connection timed out after 15001 milliseconds", NETWORK],
    ["NETWORK unreachable", NETWORK],
    ["could not Connect to host", NETWORK],
    ["DNS lookup failed", NETWORK],
    ["request TIMEOUT", NETWORK],
    ["Curl: SSL peer certificate was not OK", NETWORK],
    // rule 2: signature
    ["signature check failed: the package does not match its signature", SIGNATURE],
    ["Invalid SIGNATURE", SIGNATURE],
    ["could not VERIFY the package", SIGNATURE],
    ["Verification failed", SIGNATURE],
    // rule 3: no release for this system
    ["no update for platform linux-x86_64 in the release manifest", NO_PLATFORM],
    ["None of the Fallback Platforms were found", NO_PLATFORM],
    ["the platforms field is not an OBJECT", NO_PLATFORM],
    ["NO entry for this PLATFORM", NO_PLATFORM],
    // rule 4: the text itself
    ["Сведения о выпуске на сервере обновлений неверны: `notes` длиннее 65536 байт", "Сведения о выпуске на сервере обновлений неверны: `notes` длиннее 65536 байт"],
    ["сервер обновлений ответил HTTP 404", "сервер обновлений ответил HTTP 404"],
    ["platform first, then no", "platform first, then no"],
    ["object before platforms", "object before platforms"],
  ])("%s", (text, expected) => {
    expect(classify_update_error(text)).toBe(expected);
  });

  it("applies the rules in order: connection before signature before platform", () => {
    expect(classify_update_error("network failure while fetching the signature")).toBe(NETWORK);
    expect(classify_update_error("timeout verifying")).toBe(NETWORK);
    expect(classify_update_error("signature missing: no file for platform")).toBe(SIGNATURE);
    expect(classify_update_error("verify: platforms object")).toBe(SIGNATURE);
  });

  it.each([
    ["signature check failed: the package does not match its signature", SIGNATURE],
    ["signature check failed: the package was signed with another key", SIGNATURE],
    ["signature check failed: the trusted comment does not match its global signature", SIGNATURE],
    ["network error (curl): Timeout was reached: Connection timed out after 3001 milliseconds", NETWORK],
    ["network error (curl): Timeout was reached: Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds", NETWORK],
    ["network error (curl): SSL peer certificate or SSH remote key was not OK: SSL certificate problem: self-signed certificate", NETWORK],
    ["no update for platform linux-x86_64 in the release manifest", NO_PLATFORM],
  ])("the updater's own failure %s", (text, expected) => {
    expect(classify_update_error(text)).toBe(expected);
  });

  it("reads errors of any kind as text", () => {
    expect(classify_update_error(new Error("DNS failure"))).toBe(NETWORK);
    expect(classify_update_error(404)).toBe("404");
  });
});
