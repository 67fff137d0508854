/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Host name of the hosted web site, shown in the page title. */
  readonly VITE_QVX_SITE_HOST?: string
  /** The hosted service's API base (default of the page's service address setting). */
  readonly VITE_QVX_SERVICE_URL?: string
}

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
