// A friendly streamed reply with markdown, a code block and a thinking block.
export default {
  chat: {
    reply: (context, { userText }) => [
      '<ai-think>\nReading the question.\n</ai-think>\n\n',
      `## Reply\n\nYou wrote: **${userText.replace(/[*_`]/g, '')}**\n\n`,
      'Here is a short example:\n\n```js\nconst greeting = (name) => `Hello, ${name}`\nconsole.log(greeting("world"))\n```\n\n',
      '- streamed line by line\n- rendered as markdown\n\nDone.',
    ],
  },
}
