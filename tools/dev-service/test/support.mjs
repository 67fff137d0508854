// Shared by the development service's tests (no tests of its own).
import { startDevService } from '../server.mjs'

/** Starts the service with `scenario`, runs `body` with it and closes it, whatever happens. */
export async function withService(scenario, body) {
  const service = await startDevService({ scenario })
  try {
    await body(service)
  } finally {
    await service.close()
  }
}
