// The program's updater and process plugins as the update flow uses them.
import { invoke, listen } from "../bridge";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** A release the last check offered, ready to be downloaded and installed. */
export interface PendingUpdate {
  version: string;
  notes: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

export interface UpdaterBackend {
  check(): Promise<PendingUpdate | null>;
  restart(): Promise<void>;
}

interface CheckAnswer {
  rid: number;
  version: string;
  body: string | null;
}

function isCheckAnswer(value: unknown): value is CheckAnswer {
  const answer = value as CheckAnswer;
  return (
    typeof value === "object" &&
    value !== null &&
    typeof answer.rid === "number" &&
    typeof answer.version === "string" &&
    (answer.body === null || answer.body === undefined || typeof answer.body === "string")
  );
}

export const programUpdater: UpdaterBackend = {
  async check() {
    const answer = await invoke<unknown>("plugin:updater|check");
    if (answer === null) return null;
    if (!isCheckAnswer(answer)) throw "Программа ответила на проверку обновлений непонятно";
    const { rid } = answer;
    return {
      version: answer.version,
      notes: answer.body ?? null,
      async downloadAndInstall(onEvent) {
        const stop = await listen<DownloadEvent & { rid: number }>("updater:download", (payload) => {
          if (payload.rid === rid) onEvent(payload);
        });
        try {
          await invoke("plugin:updater|download_and_install", { rid });
        } finally {
          stop();
        }
      },
    };
  },
  async restart() {
    await invoke("plugin:process|restart");
  },
};
