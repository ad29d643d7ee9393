interface ImportMetaEnv {
  readonly VITE_QUORVANE_DEFAULT_SERVER?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
