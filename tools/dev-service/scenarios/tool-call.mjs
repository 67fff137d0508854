// A reply that announces a local tool call, holds the stream until the page posts its result,
// then goes on quoting it.
export default {
  chat: {
    reply: () => [
      'Let me look at the time.\n',
      { toolCall: { type: 'local', id: 'builtin-local-agent', label: 'Local agent', name: 'curr_time', args: {} } },
      { waitToolResult: (report) => `\nThe tool answered: ${JSON.stringify(report.result ?? report.error)}\n` },
      'Finished.',
    ],
  },
}
