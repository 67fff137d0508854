// Every kind of block the chat renders, plus lines the reader must skip: "data: " prefixes,
// keep-alives, a malformed line and a malformed tool notice.
export default {
  chat: {
    prefix: 'data: ',
    noise: true,
    chunk: 16,
    delay: 10,
    reply: () => [
      '<ai-think>\nThinking <b>hard</b>.\n</ai-think>\n',
      { raw: 'data: {not json' },
      'Plain text with <img src=x onerror="window.__qvxInjected=1"> inside.\n\n',
      '<boltArtifact id="demo" title="Demo &amp; more">\n<boltAction type="file" filePath="a.txt">hello</boltAction>\n</boltArtifact>\n',
      '<ai-tool-call>\n{"status":"running","options":{"mcp":{"call_id":"short"}}}\n</ai-tool-call>\n',
      '<ai-tool-call>\n{not json at all}\n</ai-tool-call>\n',
      'The end.',
    ],
  },
}
