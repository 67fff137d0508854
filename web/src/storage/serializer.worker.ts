// The storage worker: a packaged file (the app scheme's policy refuses blob: workers).
import { createSerializerCore, type WorkerRequest } from './serializerCore'

interface WorkerScope {
  onmessage: ((event: MessageEvent<WorkerRequest>) => void) | null
  postMessage(message: unknown, transfer: Transferable[]): void
}

const scope = self as unknown as WorkerScope
const handle = createSerializerCore()

scope.onmessage = (event) => {
  const { reply, transfer } = handle(event.data)
  if (reply) scope.postMessage(reply, transfer ?? [])
}
