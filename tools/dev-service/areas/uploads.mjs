// "file/upload" (multipart, field "file") → {url}; the files are served under /files/. A
// scenario may fail the next uploads with the service's callback error.
import { randomUUID } from 'node:crypto'
import { envelope, failure, parseMultipart } from '../lib/http.mjs'

export const kCallbackError = 'can not connect to your callbackUrl'

export function createUploadsArea(service) {
  const files = new Map() // id → {name, type, data}
  let failuresLeft = 0
  const area = {
    name: 'uploads',
    prefix: '/files/',
    files,
    reset() {
      failuresLeft = service.scenario.uploads?.failures ?? 0
    },
    /** Serves GET /files/<id>/<name>. */
    handle(ctx) {
      const id = ctx.route.split('/')[0]
      const file = files.get(id)
      if (ctx.request.method !== 'GET' || !file) {
        ctx.response.writeHead(404, { 'content-type': 'text/plain' }).end('not found')
        return
      }
      ctx.response.writeHead(200, { 'content-type': file.type || 'application/octet-stream', 'content-length': file.data.length })
      ctx.response.end(file.data)
    },
    routes: {
      'POST file/upload': {
        auth: true,
        handler: async (ctx) => {
          const body = await ctx.body()
          if (failuresLeft > 0) {
            failuresLeft -= 1
            return failure(ctx.response, 0, kCallbackError)
          }
          const part = parseMultipart(ctx.request.headers['content-type'], body).find((entry) => entry.name === 'file')
          if (!part || part.filename === undefined) return failure(ctx.response, 0, '缺少上传文件')
          const id = randomUUID()
          const name = decodeURIComponent(part.filename)
          files.set(id, { name, type: part.type, data: Buffer.from(part.data) })
          ctx.entry.body = { file: { name, size: part.data.length, type: part.type ?? null } }
          envelope(ctx.response, { url: `${service.url}/files/${id}/${encodeURIComponent(name)}`, name, size: part.data.length })
        },
      },
    },
  }
  area.reset()
  return area
}
