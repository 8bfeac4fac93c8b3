// The page's only way to the core: named commands with a JSON object of arguments, and named events.
//
// Transport: the program registers the script message handler `kestrivon`; posting {cmd, args}
// returns a Promise that resolves with the JSON text of the command's answer or rejects with its
// error text.
// Events arrive through window.__kestrivonEvent(name, payload), which the program evaluates.

type EventCallback<T> = (payload: T) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __kestrivonEvent?: (name: string, payload: unknown) => void;
    __kestrivonAutomation?: boolean;
    kestrivon?: { invoke: typeof invoke; listen: typeof listen };
  }
}

const listeners = new Map<string, Set<EventCallback<unknown>>>();

function deliver(name: string, payload: unknown): void {
  const callbacks = listeners.get(name);
  if (!callbacks) return; // an event nobody listens to is lost, as the core expects
  for (const callback of [...callbacks]) {
    try {
      callback(payload);
    } catch (error) {
      console.error(`listener of ${name} failed`, error);
    }
  }
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

/** Calls a command; resolves with its answer, rejects with its error text (a string). */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.kestrivon;
  if (!handler) throw "Связь с программой недоступна";
  let answer: unknown;
  try {
    answer = await handler.postMessage({ cmd, args });
  } catch (error) {
    throw errorText(error);
  }
  // The program answers with the JSON text of the value, so that the order of keys is kept.
  return JSON.parse(answer as string) as T;
}

/** Listens to an event; resolves with the function that stops listening. */
export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<() => void> {
  let callbacks = listeners.get(event);
  if (!callbacks) {
    callbacks = new Set();
    listeners.set(event, callbacks);
  }
  const entry = callback as EventCallback<unknown>;
  callbacks.add(entry);
  return () => {
    const current = listeners.get(event);
    current?.delete(entry);
    if (current && current.size === 0) listeners.delete(event);
  };
}

/** Installs the event entry point (and, in automation mode, the test handle). Called once at start. */
export function installBridge(): void {
  window.__kestrivonEvent = deliver;
  if (window.__kestrivonAutomation) window.kestrivon = { invoke, listen };
}
