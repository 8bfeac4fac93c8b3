/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_KESTRIVON_RIGHTS_HOLDER: string;
  readonly VITE_KESTRIVON_SUPPORT_CONTACT: string;
  readonly VITE_KESTRIVON_VERSION: string;
  readonly VITE_KESTRIVON_ENGINE: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
