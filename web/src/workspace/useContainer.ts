// The one way the components of a workspace panel reach its project container: the panel
// provides it with its own hooks (`provideContainer`), every component inside takes it with
// `useContainer`. Listeners added through `listen` are removed when that component unmounts.

import { inject, onBeforeUnmount, provide } from 'vue'
import type { EventListener } from '../runtime/emitter'
import { codeBodyKey, type CodeBodyContext } from './codeBody'
import type { ContainerEvent, ContainerEvents } from './container'

export interface PanelContainer extends CodeBodyContext {
  /** Listens to the container until the calling component unmounts. */
  listen<K extends ContainerEvent>(event: K, listener: EventListener<ContainerEvents, K>): void
}

function withListen(context: CodeBodyContext): PanelContainer {
  return {
    ...context,
    listen(event, listener) {
      onBeforeUnmount(context.container.on(event, listener))
    },
  }
}

/** Called by the panel: offers `context` to the components it holds. */
export function provideContainer(context: CodeBodyContext): PanelContainer {
  provide(codeBodyKey, context)
  return withListen(context)
}

/** The container of the panel the calling component sits in. */
export function useContainer(): PanelContainer {
  const context = inject(codeBodyKey)
  if (!context) throw new Error('useContainer outside a workspace panel')
  return withListen(context)
}
