// How every screen words a failure (the sign-in dialog, the chat, the API console).
import { translate } from '../i18n'
import { failureDetail } from '../service/failure'
import { errorMessage } from './messages'

/** A failure as a screen shows it: the headline, translated, and the secondary detail. */
export interface ShownFailure {
  text: string
  /** The transport's own words behind the headline (shown folded), or "". */
  detail: string
}

export const kNoFailure: ShownFailure = Object.freeze({ text: '', detail: '' })

/**
 * A failed request to the service reads as the service's msg or, when the transport failed,
 * as "the service cannot be reached" with the transport's text as the detail
 * (service/failure.ts); anything else as its message.
 */
export function shownFailure(error: unknown): ShownFailure {
  return { text: translate(errorMessage(error)), detail: failureDetail(error) }
}
