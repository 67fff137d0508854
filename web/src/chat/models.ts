// The model catalogue of the chat's toolbar: read from the service once signed in; the chosen
// model stays when the catalogue still has it, else the default (or the first) is chosen.

import { ref, watch } from 'vue'
import { errorMessage } from '../components/messages'
import { serviceRequest } from '../service/client'
import { authRecord } from '../service/session'

export interface CatalogueModel {
  id: string
  name: string
  default?: boolean
  agent?: boolean
  is_plugin?: boolean
  is_mcp?: boolean
}

export function useModelCatalogue() {
  const models = ref<CatalogueModel[]>([])
  const model = ref<string>('')

  async function loadModels(): Promise<void> {
    try {
      const list = await serviceRequest<CatalogueModel[]>('GET', 'model/list')
      models.value = Array.isArray(list) ? list : []
      if (!models.value.some((entry) => entry.id === model.value)) {
        model.value = (models.value.find((entry) => entry.default) ?? models.value[0])?.id ?? ''
      }
    } catch (error) {
      console.warn('model catalogue:', errorMessage(error))
    }
  }

  watch(authRecord, (record) => {
    if (record) void loadModels()
  })

  /** The chosen model's catalogue entry. */
  const chosen = () => models.value.find((entry) => entry.id === model.value)

  return { models, model, loadModels, chosen }
}
