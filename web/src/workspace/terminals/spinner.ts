// Spinner frames that npm and npx draw with "|", "/", "\" and "-" over a carriage return: in a
// terminal that keeps every chunk they pile up as noise, so command output is cleaned first.

const kSpin = '[|/\\\\-]'
const kRun = new RegExp(`${kSpin}{2,}(?=\\r|\\n|$)`, 'g')
const kLeading = new RegExp(`(^|[\\r\\n])([ \\t]*)${kSpin}(?=[ \\t]+(?:[\\p{L}\\p{N}]|$|[\\r\\n]))`, 'gu')
const kLine = new RegExp(`(^|[\\r\\n])${kSpin}{1,32}(?=[\\r\\n]|$)`, 'g')

/** True when `command` names npm or npx as a word of its own (not "npm-x" or "pnpm"). */
export function namesNpm(command: string): boolean {
  return /(^|[^\w-])np[mx](?![\w-])/.test(command)
}

/** `chunk` without spinner characters. */
export function cleanSpinner(chunk: string): string {
  return chunk.replace(kRun, '').replace(kLeading, '$1$2').replace(kLine, '$1')
}
