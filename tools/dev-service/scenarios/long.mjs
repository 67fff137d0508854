// A reply long enough to cross the page's pacing thresholds (8,000, 32,000 and 64,000 characters).
const paragraph = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. '
export default {
  chat: {
    chunk: 2000,
    delay: 5,
    reply: () => [paragraph.repeat(900)],
  },
}
