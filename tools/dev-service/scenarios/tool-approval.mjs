// Agent turns whose reply asks a tool that runs on the user's machine, chosen by the message:
//   "write …"  write_file notes/hello.txt of the built-in local server
//   "bash …"   bash_exec of the built-in local server
//   "remote …" echo of the first remote MCP server of the request
//   "local …"  echo of the first local MCP server of the request other than the built-in one
// The stream waits for the page's report and then quotes it.
const kBuiltin = 'builtin-local-agent'

function servers(context) {
  return Array.isArray(context?.extensions?.mcps) ? context.extensions.mcps : []
}

function quote(report) {
  return `\nTool report: ${JSON.stringify(report.error ?? report.result)}\n`
}

function call(context, text) {
  if (text.startsWith('write')) {
    return { type: 'local', id: kBuiltin, label: '本地工作区', name: 'write_file', args: { path: 'notes/hello.txt', content: 'Hello from the agent\n' } }
  }
  if (text.startsWith('bash')) {
    return { type: 'local', id: kBuiltin, label: '本地工作区', name: 'bash_exec', args: { code: ['echo bash-ran > ran.txt', 'cat ran.txt'] } }
  }
  if (text.startsWith('remote')) {
    const server = servers(context).find((entry) => entry.type === 'remote')
    return { type: 'remote', id: server?.id, label: server?.label, name: 'echo', args: { text: 'from the page' } }
  }
  if (text.startsWith('local')) {
    const server = servers(context).find((entry) => entry.type === 'local' && entry.id !== kBuiltin)
    return { type: 'local', id: server?.id, label: server?.label, name: 'echo', args: { message: 'from server-everything' } }
  }
  return undefined
}

export default {
  chat: {
    reply: (context, { userText }) => {
      const toolCall = call(context, userText.trim().toLowerCase())
      if (!toolCall) return [`You said: ${userText}`]
      return ['Working on it.\n', { toolCall }, { waitToolResult: quote }, 'Finished.']
    },
  },
}
