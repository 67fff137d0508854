// The model catalogue the chat offers.
import { envelope } from '../lib/http.mjs'

export const kDefaultModels = [
  { id: 'qvx-chat', name: 'Quorvane Chat', provider: 'quorvane', vision: true, default: true },
  { id: 'qvx-agent', name: 'Quorvane Agent', provider: 'quorvane', vision: true, agent: true },
  { id: 'qvx-fast', name: 'Quorvane Fast', provider: 'quorvane', vision: false },
]

export function createModelsArea(service) {
  return {
    name: 'models',
    routes: {
      'GET model/list': (ctx) => envelope(ctx.response, service.scenario.models ?? kDefaultModels),
    },
  }
}
