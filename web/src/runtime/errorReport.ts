// The error text a tool call reports to the hosted service: translated, then cleaned of
// terminal control sequences and with LF line ends only.
import { errorMessage } from '../components/messages'
import { translate } from '../i18n'

export const kExecutionFailed = 'MCP_EXECUTION_FAILED'

// OSC: ESC "]" or 0x9D … up to BEL, ESC "\" or 0x9C (an unterminated one runs to the end).
const kOsc = /(?:\u001b\]|\u009d)[\s\S]*?(?:\u0007|\u001b\\|\u009c|$)/g
// CSI: ESC "[" or 0x9B, parameter bytes, intermediate bytes, one final byte.
const kCsi = /(?:\u001b\[|\u009b)[\u0030-\u003f]*[\u0020-\u002f]*[\u0040-\u007e]/g
// Other escape sequences: ESC, intermediate bytes, one final byte (not "[" or "]").
const kEscape = /\u001b[\u0020-\u002f]*[\u0040-\u005a\u005c-\u005f]/g
const kControls = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g

/** `text` without terminal control sequences and control characters, CR LF and CR as LF. */
export function cleanErrorText(text: string): string {
  return text
    .replace(kOsc, '')
    .replace(kCsi, '')
    .replace(kEscape, '')
    .replace(/\r\n?/g, '\n')
    .replace(kControls, '')
}

/** The message of a thrown value (or the value as text), translated and cleaned. */
export function errorReportMessage(error: unknown): string {
  return cleanErrorText(translate(errorMessage(error)))
}
