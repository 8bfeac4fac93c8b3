// The user's reading of an updater failure: connection, signature, no release for this system, or
// the failure's own text. The rules are tried in this order, ignoring letter case.

export const UPDATE_NETWORK_MESSAGE = "Не удалось связаться с сервером обновлений. Проверьте подключение к интернету.";
export const UPDATE_SIGNATURE_MESSAGE = "Подпись обновления неверна. Файл повреждён или подменён — установка отменена.";
export const UPDATE_NO_PLATFORM_MESSAGE = "Для вашей системы обновление пока не выложено.";

/** Whether `text` holds `first` and, somewhere after it, `then`. */
function followedBy(text: string, first: string, then: string): boolean {
  const at = text.indexOf(first);
  return at >= 0 && text.indexOf(then, at + first.length) >= 0;
}

export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function classify_update_error(error: unknown): string {
  const text = failureText(error);
  const lower = text.toLowerCase();
  // "curl" is the network client library whose texts the updater's network failures carry.
  if (["network", "connect", "dns", "timeout", "curl"].some((word) => lower.includes(word))) return UPDATE_NETWORK_MESSAGE;
  if (lower.includes("signature") || lower.includes("verif")) return UPDATE_SIGNATURE_MESSAGE;
  if (lower.includes("fallback platforms") || followedBy(lower, "platforms", "object") || followedBy(lower, "no", "platform")) {
    return UPDATE_NO_PLATFORM_MESSAGE;
  }
  return text;
}
