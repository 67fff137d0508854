// The model catalogues: the chat's model list, and the API console's catalogue of models with
// their media types and prices (fixtures/api-models.json unless the scenario sets `apiModels`).
import { readFileSync } from 'node:fs'
import { envelope } from '../lib/http.mjs'

export const kDefaultModels = [
  { id: 'qvx-chat', name: 'Quorvane Chat', provider: 'quorvane', vision: true, default: true },
  { id: 'qvx-agent', name: 'Quorvane Agent', provider: 'quorvane', vision: true, agent: true },
  { id: 'qvx-fast', name: 'Quorvane Fast', provider: 'quorvane', vision: false },
]

/** The API console's catalogue as the fixture holds it: {list: [model record, …]}. */
export const kApiCatalogue = JSON.parse(readFileSync(new URL('../fixtures/api-models.json', import.meta.url), 'utf8')).data

export function createModelsArea(service) {
  return {
    name: 'models',
    routes: {
      'GET model/list': (ctx) => envelope(ctx.response, service.scenario.models ?? kDefaultModels),
      'GET model/api/list': (ctx) => {
        const models = service.scenario.apiModels
        envelope(ctx.response, models ? { list: models } : kApiCatalogue)
      },
    },
  }
}
