// A page that holds the top window's bridge client, as the page's start-up installs it, and
// drives runtime sessions through ProjectRuntime for the end-to-end run.
import { installBridgeClient } from '../../../src/bridge/client'
import { ProjectRuntime, type RuntimeProcess } from '../../../src/runtime'
import { setLanguage } from '../../../src/shared/appSetting'
import { errorMessage } from '../../../src/components/messages'

setLanguage('zh-CN')
installBridgeClient(window)

const runtimes = new Map<string, ProjectRuntime>()
const events: unknown[][] = []

function runtime(project: string): ProjectRuntime {
  const found = runtimes.get(project)
  if (!found) throw new Error(`no runtime for ${project}`)
  return found
}

async function collect(process: RuntimeProcess): Promise<{ output: string; code: number }> {
  let output = ''
  const reader = process.output.getReader()
  for (let next = await reader.read(); !next.done; next = await reader.read()) output += next.value
  return { output, code: await process.exit }
}

let frames = 0

Object.assign(window, {
  __e2e: {
    events,
    async boot(project: string, title: string) {
      try {
        const booted = await ProjectRuntime.boot(project, title)
        runtimes.set(project, booted)
        booted.on('port', (...args) => events.push(['port', ...args]))
        booted.on('server-ready', (...args) => events.push(['server-ready', ...args]))
        return { session: booted.session, initialized: booted.initialized, hasEnvironment: booted.environment !== undefined }
      } catch (error) {
        return { error: errorMessage(error) }
      }
    },
    async writeRead(project: string, path: string) {
      const every = Uint8Array.from({ length: 256 }, (_, i) => i)
      await runtime(project).fs.writeFile(path, every)
      return Array.from((await runtime(project).fs.readFile(path)) as Uint8Array)
    },
    async readHex(project: string, path: string) {
      return runtime(project).fs.readFile(path, 'hex')
    },
    async run(project: string, command: string, args: string[]) {
      return collect(await runtime(project).spawn(command, args))
    },
    /** Starts a command and answers the first line it prints, leaving it running. */
    async start(project: string, command: string, args: string[]) {
      const process = await runtime(project).spawn(command, args)
      const reader = process.output.getReader()
      let output = ''
      while (!output.includes('\n')) {
        const next = await reader.read()
        if (next.done) break
        output += next.value
      }
      reader.releaseLock()
      return output.split(/\r?\n/)[0]
    },
    /** Boots `project` in a new frame of this page (another panel); answers its outcome. */
    frameBoot(project: string, title: string) {
      const id = String(++frames)
      return new Promise((resolve) => {
        const onMessage = (event: MessageEvent) => {
          if (event.data?.frame !== id) return
          window.removeEventListener('message', onMessage)
          resolve(event.data)
        }
        window.addEventListener('message', onMessage)
        const frame = document.createElement('iframe')
        frame.src = `./frame.html?${new URLSearchParams({ id, project, title })}`
        document.getElementById('frames')!.append(frame)
      })
    },
  },
})
