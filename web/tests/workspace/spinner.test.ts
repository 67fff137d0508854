import { describe, expect, it } from 'vitest'
import { cleanSpinner, namesNpm } from '../../src/workspace/terminals/spinner'

describe('cleanSpinner', () => {
  it.each([
    ['a run before CR', 'added 3 packages|/-\\\r', 'added 3 packages\r'],
    ['a run before LF', 'x\\|\n', 'x\n'],
    ['a run at the chunk end', 'loading -\\|/', 'loading '],
    ['one character at a line start before a word', '\r| idealTree: timing', '\r idealTree: timing'],
    ['after blanks, before a digit', '\n  / 12 packages', '\n   12 packages'],
    ['a line of spinner characters only', 'a\r\n-\r\n\\\r\nb', 'a\r\n\r\n\r\nb'],
    ['a whole chunk of one character', '/', ''],
    ['a path is kept', 'src/app/main.ts\n', 'src/app/main.ts\n'],
    ['a single dash in text is kept', 'a - b\n', 'a - b\n'],
    ['an option at a line start is kept', '--save-dev\n', '--save-dev\n'],
    ['a dash before a non-blank is kept', '-5 degrees\n', '-5 degrees\n'],
    ['thirty-three characters are not a spinner line by themselves', `\n${'|'.repeat(33)}x`, `\n${'|'.repeat(33)}x`],
  ])('%s', (_name, input, expected) => {
    expect(cleanSpinner(input)).toBe(expected)
  })
})

describe('namesNpm', () => {
  it.each([
    ['npm install', true],
    ['cd app && npx vite', true],
    ['./node_modules/.bin/npm run x', true],
    ['npm-x install', false],
    ['pnpm install', false],
    ['echo npmx', false],
    ['yarn', false],
  ])('%s', (command, expected) => {
    expect(namesNpm(command)).toBe(expected)
  })
})
